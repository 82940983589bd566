#include "app/window/status_panel_widget.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPaintEvent>

namespace isp {

QColor ColourFromRgb(uint32_t c) { return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }

uint32_t RgbFromColour(const QColor& c) {
    return uint32_t(c.red()) | (uint32_t(c.green()) << 8) | (uint32_t(c.blue()) << 16);
}

namespace {
// "Courier New" is not on a Linux desktop; Liberation Mono has the same metrics,
// so the panel keeps its column count.
QFont MakePanelFont(int points, bool bold) {
    QFont f(QStringLiteral("Liberation Mono"));
    f.setStyleHint(QFont::TypeWriter);
    f.setFixedPitch(true);
    f.setPointSize(points);
    f.setBold(bold);
    f.setKerning(false);
    return f;
}
}  // namespace

StatusPanelWidget::StatusPanelWidget(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    font_ = MakePanelFont(12, false);
    boldFont_ = MakePanelFont(12, true);
    model_.SetView(this);
}

StatusPanelWidget::~StatusPanelWidget() { model_.SetView(nullptr); }

void StatusPanelWidget::AMinit() {
    const QPalette& pal = palette();
    model_.SetButtonColours(RgbFromColour(pal.color(QPalette::Button)), RgbFromColour(pal.color(QPalette::ButtonText)));
    font_ = MakePanelFont(12, false);
    boldFont_ = MakePanelFont(12, true);
    model_.AMinit();
}

void StatusPanelWidget::SetFontPoints(int points) {
    font_ = MakePanelFont(points, false);
    boldFont_ = MakePanelFont(points, true);
}

void StatusPanelWidget::MeasureCell(int& width, int& height) {
    QFontMetrics fm(font_);
    width = fm.horizontalAdvance(QLatin1Char(' '));
    height = fm.height();
}

void StatusPanelWidget::PanelSize(int& width, int& height) {
    width = this->width();
    height = this->height();
}

void StatusPanelWidget::EnsurePicture() {
    if (picture_.size() != size()) {
        picture_ = QImage(size(), QImage::Format_RGB32);
        FillBackground();
    }
}

void StatusPanelWidget::FillBackground() { picture_.fill(ColourFromRgb(model_.FaceColour())); }

void StatusPanelWidget::resizeEvent(QResizeEvent*) { EnsurePicture(); }

void StatusPanelWidget::Redrawn(int firstLine, int lastLine) {
    EnsurePicture();
    // A redraw of every line starting from an empty panel is AMclear: it fills the
    // whole picture, including the strips right of and below the character grid.
    if (firstLine == 1 && lastLine == model_.Rows() && model_.LineCount() == 0) FillBackground();
    for (int i = firstLine; i <= lastLine && i <= model_.Rows(); ++i) {
        if (i == model_.PlainLine())
            DrawPlainLine(i);
        else
            DrawLine(i);
    }
    repaint();
}

// One line, character by character, each in the colour and weight of its
// attribute, on the button-face background.
void StatusPanelWidget::DrawLine(int line) {
    const int cw = model_.CharWidth(), ch = model_.CharHeight();
    const int y = (line - 1) * ch;
    QPainter p(&picture_);
    p.fillRect(QRect(0, y, picture_.width(), ch), ColourFromRgb(model_.FaceColour()));
    const StatusLine& l = model_.Line(line);
    const QFontMetrics fm(font_);
    const int base = y + fm.ascent();
    const int n = std::min<int>(int(l.text.size()), model_.Columns());
    for (int j = 1; j <= n; ++j) {
        char c = l.text[size_t(j - 1)];
        if (c == ' ') continue;
        uint8_t a = l.attr[size_t(j)];
        p.setFont((a & kAttrBold) ? boldFont_ : font_);
        p.setPen(ColourFromRgb(model_.AttrColour(a)));
        p.drawText(QPoint((j - 1) * cw, base), QString(QChar::fromLatin1(c)));
    }
}

// The line of a progress display: drawn in one piece in the plain font, then the
// band darkens the part still to do. "Mask" mode keeps the text readable: each
// pixel becomes destination AND pen, and the pen is close to the background.
void StatusPanelWidget::DrawPlainLine(int line) {
    const int ch = model_.CharHeight();
    const int y = (line - 1) * ch;
    QPainter p(&picture_);
    p.fillRect(QRect(0, y, picture_.width(), ch), ColourFromRgb(model_.FaceColour()));
    const StatusLine& l = model_.Line(line);
    const QFontMetrics fm(font_);
    p.setFont(font_);
    p.setPen(ColourFromRgb(model_.TextColour()));
    p.drawText(QPoint(0, y + fm.ascent()), QString::fromLatin1(l.text.data(), qsizetype(l.text.size())));
    // Pixel rows 1 to ch-2 of the cell, from the band's start to the right edge;
    // the cell's top and bottom rows stay untouched.
    const int x0 = model_.BandX();
    if (x0 >= picture_.width() || ch < 3) return;
    p.setCompositionMode(QPainter::RasterOp_SourceAndDestination);
    p.fillRect(QRect(x0, y + 1, picture_.width() - x0, ch - 2), ColourFromRgb(model_.MaskColour()));
}

void StatusPanelWidget::TitleChanged(const std::string& title) {
    if (onTitle) onTitle(QString::fromLatin1(title.data(), qsizetype(title.size())));
}

void StatusPanelWidget::paintEvent(QPaintEvent* event) {
    EnsurePicture();
    QPainter p(this);
    p.drawImage(event->rect(), picture_, event->rect());
}

}  // namespace isp
