/*
 * Lays fixed-width labels side by side on a strip that fills the status bar. AddPanel appends to
 * the strip's vector, whose order gives both a panel's index and its place from the left. The text
 * and width accessors reach a label through Panel, which checks the index.
 */
#include "widgets/TStatusBar.h"

#include "base/IEErrors.h"

#include <QLabel>
#include <QResizeEvent>

#include <vector>

// The panels, placed side by side by hand: a layout would add their widths
// up into a minimum width for the whole window.
class TStatusPanelStrip : public QWidget
{
public:
    using QWidget::QWidget;

    std::vector<QLabel*> panels;

    QSize sizeHint() const override
    {
        int width = 0;
        for (const QLabel* panel : panels)
            width += panel->width();
        return QSize(width, PanelHeight());
    }

    QSize minimumSizeHint() const override { return QSize(0, PanelHeight()); }

    // Each panel starts where the one before it ends: widths 100 and 50 give x = 0 and 100. Must
    // run again when the strip's height changes, as the panels take their height from it.
    void Place()
    {
        int x = 0;
        for (QLabel* panel : panels) {
            panel->setGeometry(x, 0, panel->width(), height());
            x += panel->width();
        }
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        Place();
    }

private:
    // The first panel's hint serves for the whole strip.
    int PanelHeight() const { return panels.empty() ? 0 : panels.front()->sizeHint().height(); }
};

TStatusBar::TStatusBar(QWidget* parent)
    : QStatusBar(parent)
    , m_strip(new TStatusPanelStrip(this))
{
    // Ignored lets the strip shrink below or grow beyond the summed panel widths.
    m_strip->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    addWidget(m_strip, 1);
}

int TStatusBar::AddPanel(int width)
{
    auto* label = new QLabel(m_strip);
    label->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    // Fixed, so that a long text is clipped at the panel's edge instead of
    // widening it.
    label->setFixedWidth(width);
    label->setTextFormat(Qt::PlainText);
    m_strip->panels.push_back(label);
    m_strip->Place();
    // The size hints depend on the panels, so the layout has to ask for them again.
    m_strip->updateGeometry();
    return PanelCount() - 1;
}

int TStatusBar::PanelCount() const
{
    return static_cast<int>(m_strip->panels.size());
}

QLabel* TStatusBar::Panel(int index) const
{
    if (index < 0 || index >= PanelCount())
        throw EListError::IndexOutOfBounds(index, PanelCount());
    return m_strip->panels[static_cast<std::size_t>(index)];
}

std::string TStatusBar::PanelText(int index) const
{
    return Panel(index)->text().toStdString();
}

void TStatusBar::SetPanelText(int index, const std::string& text)
{
    Panel(index)->setText(QString::fromStdString(text));
}

int TStatusBar::PanelWidth(int index) const
{
    return Panel(index)->width();
}
