/*
 * Paints a horizontal slider through the current style, asking for the groove and handle but not
 * the tick marks.
 */
#include "widgets/TTrackBar.h"

#include <QPainter>
#include <QStyleOptionSlider>

TTrackBar::TTrackBar(QWidget* parent)
    : QSlider(Qt::Horizontal, parent)
{
    // Reaches the style through initStyleOption, so it still affects the handle when painting.
    setTickPosition(QSlider::TicksBothSides);
}

void TTrackBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QStyleOptionSlider option;
    initStyleOption(&option);
    option.subControls = QStyle::SC_SliderGroove | QStyle::SC_SliderHandle;
    if (isSliderDown()) {
        option.activeSubControls = QStyle::SC_SliderHandle;
        option.state |= QStyle::State_Sunken;
    }
    style()->drawComplexControl(QStyle::CC_Slider, &option, &painter, this);
}
