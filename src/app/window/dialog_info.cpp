#include "app/window/dialog_info.h"

#include <QKeyEvent>
#include <QStringList>
#include <QTextCursor>

#include "app/window/dialog_common.h"
#include "app/window/dialogs.h"

namespace isp {

namespace {
constexpr int kCtrlA = 1;
}

TISP_INFO::TISP_INFO(QWidget* parent) : QDialog(parent, Qt::Dialog) {
    setWindowTitle(QStringLiteral("Info"));
    resize(kWidth, kHeight);
    Minfo = new QPlainTextEdit(this);
    Minfo->setGeometry(0, 0, kWidth, kHeight);
    Minfo->setReadOnly(true);
    Minfo->setFont(dialog::Mono(15));
    Minfo->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The window gives the text 10 pixels beyond its characters: a 1-pixel
    // frame and a 3-pixel margin each side leave room for the caret, so the
    // text shows whole, without scroll bars.
    Minfo->document()->setDocumentMargin(kTextMargin);
    Minfo->installEventFilter(this);
}

void TISP_INFO::SetText(const QString& text) {
    QStringList lines = text.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    qsizetype longest = 0;
    for (const QString& l : lines) longest = std::max(longest, l.size());
    const int w = kCharWidth * static_cast<int>(longest) + kMargin;
    const int h = kLineHeight * (static_cast<int>(lines.size()) + 1) + kMargin;
    resize(w, h);
    Minfo->setGeometry(0, 0, w, h);
    // The text edit decides on scroll bars as if it were hidden until it shows,
    // and two scroll bars once there stay for good; they come back when shown.
    Minfo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Minfo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Minfo->setPlainText(text);
    QTextCursor c = Minfo->textCursor();
    c.movePosition(QTextCursor::End);
    Minfo->setTextCursor(c);
}

void TISP_INFO::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A text taller or wider than the screen can still be scrolled.
    Minfo->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    Minfo->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

void TISP_INFO::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        reject();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool TISP_INFO::eventFilter(QObject* watched, QEvent* event) {
    // Key preview: Ctrl+A selects all, Esc closes, whatever the text does with keys.
    if (watched == Minfo && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        bool ctrlA = (key->key() == Qt::Key_A && (key->modifiers() & Qt::ControlModifier)) ||
                     (key->text().size() == 1 && key->text()[0].unicode() == kCtrlA);
        if (ctrlA) {
            Minfo->selectAll();
            return true;
        }
        if (key->key() == Qt::Key_Escape) {
            reject();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void RunInfoWindow(QWidget* parent, const std::string& text) {
    TISP_INFO d(parent);
    d.SetText(dialog::Text(text));
    dialog::CentreOnScreen(&d);
    d.exec();
}

}  // namespace isp
