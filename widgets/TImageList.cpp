/*
 * Keeps icons in insertion order with checked access.
 */
#include "widgets/TImageList.h"

#include "base/IEErrors.h"

int TImageList::Add(const QIcon& icon)
{
    m_icons.push_back(icon);
    return Count() - 1;
}

QIcon TImageList::Icon(int index) const
{
    // The cast below would make a negative index huge.
    if (index < 0 || index >= Count())
        throw EListError::IndexOutOfBounds(index, Count());
    return m_icons[static_cast<std::size_t>(index)];
}
