#pragma once
#include <QImage>
#include <QWidget>
#include <functional>
#include <string>

#include "core/status_panel.h"

namespace isp {

// The status panel on screen (the main window's Info1): a widget that owns a
// persistent picture and paints the panel's content into it. The content and the
// logic (lines, attributes, scrolling, status words, percentages) belong to the
// TAMStatus model; this widget is its view and only draws what it is told to
// redraw, so a repaint copies the picture and never replays the text.
class StatusPanelWidget : public QWidget, public TAMStatus::View {
    Q_OBJECT
public:
    explicit StatusPanelWidget(QWidget* parent = nullptr);
    ~StatusPanelWidget() override;

    TAMStatus& Model() { return model_; }

    // Resolves the button face and button text colours of the palette, sets the
    // panel font at 12 points and runs AMinit.
    void AMinit();
    // The main window sets 10 points after AMinit and clears the panel again so
    // that the line metrics follow the new font.
    void SetFontPoints(int points);
    const QFont& PanelFont() const { return font_; }
    const QImage& Picture() const { return picture_; }

    // Called with every new taskbar title.
    std::function<void(const QString&)> onTitle;

    // TAMStatus::View
    void MeasureCell(int& width, int& height) override;
    void PanelSize(int& width, int& height) override;
    void Redrawn(int firstLine, int lastLine) override;
    void TitleChanged(const std::string& title) override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void EnsurePicture();
    void FillBackground();
    void DrawLine(int line);
    void DrawPlainLine(int line);

    TAMStatus model_;
    QFont font_;
    QFont boldFont_;
    QImage picture_;
};

// 0x00BBGGRR (red in the low byte) to a Qt colour, and back.
QColor ColourFromRgb(uint32_t c);
uint32_t RgbFromColour(const QColor& c);

}  // namespace isp
