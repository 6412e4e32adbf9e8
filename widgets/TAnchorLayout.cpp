#include "widgets/TAnchorLayout.h"

#include <QWidget>

#include <algorithm>

TAnchorLayout::TAnchorLayout(QWidget* parent, QSize baseSize)
    : QLayout(parent)
    , m_baseSize(baseSize)
{
    setContentsMargins(0, 0, 0, 0);
    setSpacing(0);
}

TAnchorLayout::~TAnchorLayout()
{
    for (TEntry& entry : m_entries)
        delete entry.item;
}

void TAnchorLayout::AddWidget(QWidget* widget, const QRect& rect, TAnchors anchors)
{
    Add(widget, rect, anchors, false);
}

void TAnchorLayout::AddAutoSizeWidget(QWidget* widget, QPoint pos, TAnchors anchors)
{
    Add(widget, QRect(pos, widget->sizeHint()), anchors, true);
}

void TAnchorLayout::Add(QWidget* widget, const QRect& rect, TAnchors anchors, bool autoSize)
{
    addChildWidget(widget);
    m_entries.push_back({new QWidgetItem(widget), rect, anchors, autoSize});
    // Placed at once, so that the child is where it belongs before the first
    // layout pass and while it is hidden (hidden items get no pass).
    widget->setGeometry(Place(m_entries.back(), m_baseSize));
    invalidate();
}

void TAnchorLayout::addItem(QLayoutItem* item)
{
    const QRect at = item->widget() ? item->widget()->geometry() : item->geometry();
    m_entries.push_back({item, at, {akLeft, akTop}, false});
    invalidate();
}

int TAnchorLayout::count() const
{
    return static_cast<int>(m_entries.size());
}

QLayoutItem* TAnchorLayout::itemAt(int index) const
{
    if (index < 0 || index >= count())
        return nullptr;
    return m_entries[static_cast<std::size_t>(index)].item;
}

QLayoutItem* TAnchorLayout::takeAt(int index)
{
    if (index < 0 || index >= count())
        return nullptr;
    QLayoutItem* item = m_entries[static_cast<std::size_t>(index)].item;
    m_entries.erase(m_entries.begin() + index);
    return item;
}

QSize TAnchorLayout::sizeHint() const
{
    return m_baseSize;
}

QSize TAnchorLayout::minimumSize() const
{
    // Like the form it stands in for, the parent may be made as small as the
    // user likes; children then overlap or get clipped.
    return QSize(0, 0);
}

QRect TAnchorLayout::Place(const TEntry& entry, QSize parentSize) const
{
    QRect r = entry.base;
    if (entry.autoSize && entry.item->widget())
        r.setSize(entry.item->widget()->sizeHint());

    // One axis at a time: start and length in the base size, the parent's
    // base length and its length now.
    auto axis = [](int start, int length, int baseLength, int baseParent, int parent,
                   bool nearEdge, bool farEdge) {
        const int farDistance = baseParent - (start + baseLength);
        if (nearEdge && farEdge)
            return std::pair(start, std::max(0, parent - start - farDistance));
        if (farEdge)
            return std::pair(parent - farDistance - length, length);
        return std::pair(start, length);
    };

    const int baseWidth = entry.autoSize ? r.width() : entry.base.width();
    const int baseHeight = entry.autoSize ? r.height() : entry.base.height();
    const auto [x, w] = axis(r.x(), r.width(), baseWidth, m_baseSize.width(), parentSize.width(),
                             entry.anchors.Contains(akLeft), entry.anchors.Contains(akRight));
    const auto [y, h] = axis(r.y(), r.height(), baseHeight, m_baseSize.height(),
                             parentSize.height(), entry.anchors.Contains(akTop),
                             entry.anchors.Contains(akBottom));
    return QRect(x, y, w, h);
}

void TAnchorLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    for (const TEntry& entry : m_entries) {
        const QRect placed = Place(entry, rect.size()).translated(rect.topLeft());
        // The widget itself, not the item: a hidden widget keeps its place too,
        // so it shows up where it belongs.
        if (QWidget* widget = entry.item->widget())
            widget->setGeometry(placed);
        else
            entry.item->setGeometry(placed);
    }
}
