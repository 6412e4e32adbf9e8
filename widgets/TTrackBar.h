// A horizontal slider whose thumb has the shape it has with tick marks on both
// sides, but with no tick marks drawn: the zoom track bar of the main window
// has too many positions for ticks to mean anything.
#pragma once

#include <QSlider>

class TTrackBar : public QSlider
{
    Q_OBJECT

public:
    explicit TTrackBar(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
