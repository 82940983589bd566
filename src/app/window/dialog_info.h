#pragma once
#include <QDialog>
#include <QPlainTextEdit>
#include <QString>

namespace isp {

// The information window: one read-only text filling the window.
class TISP_INFO : public QDialog {
public:
    static constexpr int kWidth = 194;
    static constexpr int kHeight = 74;
    // One character cell of the text, as the window sizes itself by it.
    static constexpr int kCharWidth = 9;
    static constexpr int kLineHeight = 17;
    static constexpr int kMargin = 10;
    static constexpr int kTextMargin = 3;

    explicit TISP_INFO(QWidget* parent = nullptr);

    QPlainTextEdit* Minfo;

    // Puts `text` in, nothing selected, the caret at the end, and sizes the
    // window so that the text gets 9 pixels per character of its longest line
    // and 17 per line (plus one), with 10 pixels to spare each way. Every line
    // counts, the blank one before the wireless devices' records too, so that
    // no line scrolls out of view when the caret goes to the end.
    void SetText(const QString& text);

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace isp
