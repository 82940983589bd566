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
    Minfo->installEventFilter(this);
}

void TISP_INFO::SetText(const QString& text) {
    // Only lines with text count: the blank line before the wireless devices'
    // records is not one of them.
    qsizetype longest = 0;
    int count = 0;
    for (const QString& l : text.split(QLatin1Char('\n'))) {
        if (l.isEmpty()) continue;
        ++count;
        longest = std::max(longest, l.size());
    }
    const int w = kCharWidth * static_cast<int>(longest) + kMargin;
    const int h = kLineHeight * (count + 1) + kMargin;
    resize(w, h);
    Minfo->setGeometry(0, 0, w, h);
    Minfo->setPlainText(text);
    QTextCursor c = Minfo->textCursor();
    c.movePosition(QTextCursor::End);
    Minfo->setTextCursor(c);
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
