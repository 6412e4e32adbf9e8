// A status bar made of panels of fixed widths, each holding one line of text,
// left to right from index 0. The panels keep their widths whatever the
// window's width: those past the right edge are cut off, and they never make
// the window wider. Space right of the last panel stays empty.
#pragma once

#include <QStatusBar>

#include <string>

class QLabel;
class TStatusPanelStrip;

class TStatusBar : public QStatusBar
{
    Q_OBJECT

public:
    explicit TStatusBar(QWidget* parent = nullptr);

    // Appends a panel of the given width in pixels and returns its index.
    int AddPanel(int width);
    int PanelCount() const;

    // Indexed like a list: an index outside 0..PanelCount()-1 throws EListError.
    std::string PanelText(int index) const;
    void SetPanelText(int index, const std::string& text);
    int PanelWidth(int index) const;
    QLabel* Panel(int index) const;

private:
    TStatusPanelStrip* m_strip;
};
