// Filling the list from a folder. The folder's files come through an
// IIEFolderImages, so the list needs nothing of the layers above it.

#include "imagelist/IEImageListEx.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "imagelist/IEFolderImages.h"
#include "platform/IEFileSearch.h"

namespace {

std::string LowerAscii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

// Extensions from a comma text: items separated by commas or blanks (any
// character up to the space), double quotes grouping an item ("" inside
// them being one quote). An item may be written "png", ".png" or "*.png";
// empty items are dropped, since an empty one would take every name
// without an extension.
std::vector<std::string> ExtensionList(const std::string& Text)
{
    std::vector<std::string> items;
    const std::string text = LowerAscii(Text);
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (blank(text[i]) || text[i] == ','))
            ++i;
        if (i >= text.size())
            break;
        std::string item;
        if (text[i] == '"') {
            ++i;
            while (i < text.size()) {
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        item += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                item += text[i++];
            }
        } else {
            while (i < text.size() && !blank(text[i]) && text[i] != ',')
                item += text[i++];
        }
        if (!item.empty() && item[0] == '*')
            item.erase(0, 1);
        if (!item.empty() && item[0] == '.')
            item.erase(0, 1);
        if (!item.empty())
            items.push_back(std::move(item));
    }
    return items;
}

// The lower-case extension of a name, without its dot; "" when there is none.
std::string ExtensionOf(const std::string& Name)
{
    const std::size_t dot = Name.rfind('.');
    return dot == std::string::npos ? std::string() : LowerAscii(Name.substr(dot + 1));
}

bool Contains(const std::vector<std::string>& List, const std::string& Item)
{
    return std::find(List.begin(), List.end(), Item) != List.end();
}

} // namespace

TIEFillResult TIEImageListEx::FillFromDirectory(IIEFolderImages& Folder, const std::string& Directory, int Limit,
                                                bool AllowUnknownFormats, const std::string& ExcludeExtensions,
                                                bool DetectFileFormat, const std::string& FilterMask,
                                                bool IncludeVideoFiles)
{
    TIEFillResult result;
    if (Limit == 0)
        return result;
    const std::vector<std::string> exclude = ExtensionList(ExcludeExtensions);
    const std::vector<std::string> filter = ExtensionList(FilterMask);
    const std::string prefix = Directory.empty() || Directory.back() == '/' ? Directory : Directory + "/";

    std::vector<std::string> names = Folder.FileNames(prefix);
    // The order is the list's promise, whoever listed the names.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return IENaturalLess(a, b); });

    for (const std::string& name : names) {
        const std::string ext = ExtensionOf(name);
        // The cheap tests by name first: detection by content reads the file.
        if (Contains(exclude, ext) || (!filter.empty() && !Contains(filter, ext)))
            continue;
        const std::string fullName = prefix + name;
        if (!AllowUnknownFormats && !Folder.IsKnownFormat(fullName, IncludeVideoFiles) &&
            !(DetectFileFormat && Folder.HasKnownContent(fullName)))
            continue;
        if (Limit >= 0 && result.Appended >= Limit)
            break;
        auto image = std::make_unique<TIEBitmap>();
        if (!Folder.Load(fullName, *image)) {
            ++result.Unreadable;
            continue;
        }
        AppendImageRef(std::move(image), fullName);
        ++result.Appended;
    }
    return result;
}
