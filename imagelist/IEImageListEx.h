// The image memory list: any number of image buffers kept in memory, each
// with the file name it is shown under and a few descriptive values that the
// main window fills in. The list owns every entry and every entry's buffer.
// Every indexed operation checks its index first and, when it is out of
// range, throws the ordered-list index error without changing anything; the
// main window relies on that when no row is selected (index -1).
//
// The list and its entries stand alone, without base classes: nothing here needs one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "imaging/TIEBitmap.h"

class IIEFolderImages;

class TIEImageListItemEx {
public:
    TIEImageListItemEx(std::unique_ptr<TIEBitmap> image_, std::string filename_);

    std::unique_ptr<TIEBitmap> image;
    std::string filename;
    int bitdepth = 0;
    int bitspersample = 0;
    int samplesperpixel = 0;
    std::string dimensions;
    std::string color;
};

// What filling the list from a folder did.
struct TIEFillResult {
    // Entries appended.
    int Appended = 0;
    // Files that were accepted but could not be read; they have no entry.
    int Unreadable = 0;
};

class TIEImageListEx {
public:
    TIEImageListEx() = default;
    ~TIEImageListEx();

    TIEImageListEx(const TIEImageListEx&) = delete;
    TIEImageListEx& operator=(const TIEImageListEx&) = delete;

    int ImageCount() const { return static_cast<int>(m_images.size()); }

    // Frees every buffer and entry, first to last.
    void Clear();
    // Takes ownership of image (no copy) and returns the new entry's index,
    // which is the count before the call.
    int AppendImageRef(std::unique_ptr<TIEBitmap> image, const std::string& filename);
    // Frees the entry and its buffer; later entries move down by one.
    void Remove(int imageIndex);
    // Copies image into the entry's own buffer; the caller keeps image and the
    // entry keeps its buffer object and all its other fields.
    void Replace(TIEBitmap& image, int imageIndex);

    // The entry's buffer itself, still owned by the list.
    TIEBitmap* Image(int idx) const;
    // Frees the entry's current buffer and takes ownership of image. On an
    // index error nothing changes and image is still the caller's: it is
    // taken only once the index has been checked.
    void SetImage(int idx, std::unique_ptr<TIEBitmap>&& image);

    std::string Filename(int idx) const;
    void SetFilename(int idx, const std::string& v);
    int BitDepth(int idx) const;
    void SetBitDepth(int idx, int v);
    int BitsPerSample(int idx) const;
    void SetBitsPerSample(int idx, int v);
    int SamplesPerPixel(int idx) const;
    void SetSamplesPerPixel(int idx, int v);
    std::string Dimensions(int idx) const;
    void SetDimensions(int idx, const std::string& v);
    std::string Color(int idx) const;
    void SetColor(int idx, const std::string& v);

    // Appends one entry per accepted file of Directory, each loaded into a
    // new buffer that the list owns; Folder lists, judges and loads the files
    // (io/TIEFolderImages.h has the real one; IEFillFromDirectory there
    // calls this with it). A file is accepted when:
    // - it is a file (no folder), hidden ones included;
    // - unless AllowUnknownFormats: its extension names a readable format
    //   (video ones only with IncludeVideoFiles), or, with DetectFileFormat,
    //   its content does;
    // - its extension is not in ExcludeExtensions and, when FilterMask is
    //   not empty, is in FilterMask. Both are lists of extensions separated
    //   by commas or blanks, double quotes grouping an item, in any case,
    //   written "png", ".png" or "*.png".
    // Files come in the order of a file manager (IENaturalLess), so a Limit
    // of 0 or more keeps the first Limit images of that order; -1 keeps all.
    // A file that cannot be read gets no entry and is counted instead. The
    // new entries' numbers and texts stay at their initial values. A
    // Directory with a trailing "/" gives the same names as one without; an
    // empty one is the current folder.
    TIEFillResult FillFromDirectory(IIEFolderImages& Folder, const std::string& Directory, int Limit = -1,
                                    bool AllowUnknownFormats = false, const std::string& ExcludeExtensions = {},
                                    bool DetectFileFormat = false, const std::string& FilterMask = {},
                                    bool IncludeVideoFiles = false);

private:
    // The entry at idx, after the index check.
    TIEImageListItemEx& Item(int idx) const;

    std::vector<std::unique_ptr<TIEImageListItemEx>> m_images;
};
