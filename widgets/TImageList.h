// A list of small icons of one size, addressed by index, as the window's
// buttons, menus and list rows take their pictures from.
#pragma once

#include <QIcon>

#include <vector>

class TImageList
{
public:
    explicit TImageList(int width = 16, int height = 16)
        : m_width(width)
        , m_height(height)
    {
    }

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    int Count() const { return static_cast<int>(m_icons.size()); }

    // Appends icon and returns its index.
    int Add(const QIcon& icon);
    // Indexed like a list: an index outside 0..Count()-1 throws EListError.
    QIcon Icon(int index) const;

private:
    int m_width;
    int m_height;
    std::vector<QIcon> m_icons;
};
