/*
 * Keeps the entries behind owning pointers in a vector, so an entry's address stays put while the
 * list grows or others are removed. Every indexed operation goes through Item, which throws on a
 * bad index before anything is touched, and then works on the entry it returns. An entry may hold
 * a null buffer, in which case Image returns null.
 */
#include "imagelist/IEImageListEx.h"

#include <utility>

#include "base/IEErrors.h"

TIEImageListItemEx::TIEImageListItemEx(std::unique_ptr<TIEBitmap> image_, std::string filename_)
    : image(std::move(image_)), filename(std::move(filename_))
{
}

TIEImageListEx::~TIEImageListEx()
{
    Clear();
}

void TIEImageListEx::Clear()
{
    // Explicit loop so that buffers go first to last, each before its entry;
    // vector::clear leaves the order of destruction unstated.
    for (auto& entry : m_images) {
        entry->image.reset();
        entry.reset();
    }
    m_images.clear();
}

int TIEImageListEx::AppendImageRef(std::unique_ptr<TIEBitmap> image, const std::string& filename)
{
    const int index = ImageCount();
    m_images.push_back(std::make_unique<TIEImageListItemEx>(std::move(image), filename));
    return index;
}

TIEImageListItemEx& TIEImageListEx::Item(int idx) const
{
    // Tested while idx is still signed: the cast below would turn -1 into a huge subscript, which
    // operator[] does not check.
    if (idx < 0 || idx >= ImageCount())
        throw EListError::IndexOutOfBounds(idx, ImageCount());
    return *m_images[static_cast<std::size_t>(idx)];
}

void TIEImageListEx::Remove(int imageIndex)
{
    // Item has to run first, since begin() + imageIndex is undefined for a bad index. After
    // removing entry 2, the former entry 3 answers to index 2.
    Item(imageIndex).image.reset();
    m_images.erase(m_images.begin() + imageIndex);
}

void TIEImageListEx::Replace(TIEBitmap& image, int imageIndex)
{
    TIEImageListItemEx& entry = Item(imageIndex);
    // An entry left without a buffer (a null handed to AppendImageRef or
    // SetImage) gets one, so Replace still leaves it with its own copy.
    if (!entry.image)
        entry.image = std::make_unique<TIEBitmap>();
    entry.image->Assign(image);
}

TIEBitmap* TIEImageListEx::Image(int idx) const
{
    // The pointer lasts until Clear, Remove or SetImage frees this buffer; Replace keeps the
    // object and changes its content.
    return Item(idx).image.get();
}

void TIEImageListEx::SetImage(int idx, std::unique_ptr<TIEBitmap>&& image)
{
    TIEImageListItemEx& entry = Item(idx);
    // The old buffer is deleted here; the file name and the descriptive values stay as they were.
    entry.image = std::move(image);
}

std::string TIEImageListEx::Filename(int idx) const { return Item(idx).filename; }
void TIEImageListEx::SetFilename(int idx, const std::string& v) { Item(idx).filename = v; }
int TIEImageListEx::BitDepth(int idx) const { return Item(idx).bitdepth; }
void TIEImageListEx::SetBitDepth(int idx, int v) { Item(idx).bitdepth = v; }
int TIEImageListEx::BitsPerSample(int idx) const { return Item(idx).bitspersample; }
void TIEImageListEx::SetBitsPerSample(int idx, int v) { Item(idx).bitspersample = v; }
int TIEImageListEx::SamplesPerPixel(int idx) const { return Item(idx).samplesperpixel; }
void TIEImageListEx::SetSamplesPerPixel(int idx, int v) { Item(idx).samplesperpixel = v; }
std::string TIEImageListEx::Dimensions(int idx) const { return Item(idx).dimensions; }
void TIEImageListEx::SetDimensions(int idx, const std::string& v) { Item(idx).dimensions = v; }
std::string TIEImageListEx::Color(int idx) const { return Item(idx).color; }
void TIEImageListEx::SetColor(int idx, const std::string& v) { Item(idx).color = v; }
