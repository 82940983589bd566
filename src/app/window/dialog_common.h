#pragma once
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <QString>
#include <QWidget>
#include <string>

namespace isp::dialog {

// "Courier New" at `pixels`: Liberation Mono has the same metrics.
inline QFont Mono(int pixels) {
    QFont f(QStringLiteral("Liberation Mono"));
    f.setStyleHint(QFont::TypeWriter);
    f.setFixedPitch(true);
    f.setPixelSize(pixels);
    return f;
}

// "MS Sans Serif" 11 px: the system's UI font at that size.
inline QFont UiFont() {
    QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    f.setPixelSize(11);
    return f;
}

// Texts travel as bytes; the device names and captions are plain ASCII, anything
// else is shown as Latin-1 so that no byte is lost on the way.
inline QString Text(const std::string& s) { return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size())); }

// Centres `w` on the screen it would appear on.
inline void CentreOnScreen(QWidget* w) {
    QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect area = screen->availableGeometry();
    w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
}

// Centres `w` on `owner` (or on the screen when there is none).
inline void CentreOn(QWidget* w, QWidget* owner) {
    if (!owner) {
        CentreOnScreen(w);
        return;
    }
    QRect g = owner->window()->frameGeometry();
    w->move(g.center() - QPoint(w->width() / 2, w->height() / 2));
}

}  // namespace isp::dialog
