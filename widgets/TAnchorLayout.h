// Places each child of a widget at a fixed rectangle given for one size of
// the parent (the base size) and, when the parent is resized, keeps each
// child's distance to the parent edges it is anchored to. A child anchored to
// both opposite edges stretches; one anchored to neither side of an axis
// keeps its offset from the left or top, which is all this program needs.
#pragma once

#include "base/IESet.h"

#include <QLayout>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <vector>

enum TAnchorKind : std::uint8_t { akLeft, akTop, akRight, akBottom };
using TAnchors = TIESet<TAnchorKind, std::uint8_t>;

class TAnchorLayout : public QLayout
{
public:
    // baseSize is the parent's size that every rectangle given here refers to.
    TAnchorLayout(QWidget* parent, QSize baseSize);
    ~TAnchorLayout() override;

    // Puts widget (made a child of the parent) at rect.
    void AddWidget(QWidget* widget, const QRect& rect, TAnchors anchors = {akLeft, akTop});
    // As AddWidget, for a widget that takes the size of its own size hint at
    // every layout pass (a label that sizes itself to its text).
    void AddAutoSizeWidget(QWidget* widget, QPoint pos, TAnchors anchors = {akLeft, akTop});

    QSize BaseSize() const { return m_baseSize; }

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    struct TEntry {
        QLayoutItem* item;
        QRect base;
        TAnchors anchors;
        bool autoSize;
    };

    void Add(QWidget* widget, const QRect& rect, TAnchors anchors, bool autoSize);
    QRect Place(const TEntry& entry, QSize parentSize) const;

    std::vector<TEntry> m_entries;
    QSize m_baseSize;
};
