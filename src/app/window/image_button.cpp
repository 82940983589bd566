#include "app/window/image_button.h"

#include <QFile>
#include <QMouseEvent>
#include <QPainter>

// Outside any namespace, as the resource initialiser requires.
static void InitWindowResourcesOnce() { Q_INIT_RESOURCE(window); }

namespace isp {

void InitWindowResources() {
    static const bool done = (InitWindowResourcesOnce(), true);
    (void)done;
}

TAMImage::TAMImage(QWidget* parent) : QWidget(parent) {
    InitWindowResources();
    setFixedSize(kSize, kSize);
}

QString TAMImage::ResourcePath(const QString& name) {
    return QStringLiteral(":/icons/") + name.toUpper() + QStringLiteral(".png");
}

bool TAMImage::AMenable(const QString& name) {
    setEnabled(true);
    return Show(name);
}

bool TAMImage::AMdisable(const QString& name) {
    setEnabled(false);
    return Show(name);
}

bool TAMImage::Show(const QString& name) {
    QPixmap pm;
    const QString path = ResourcePath(name);
    const bool ok = QFile::exists(path) && pm.load(path);
    picture_ = ok ? pm : QPixmap();
    iconName_ = ok ? name.toUpper() : QString();
    update();
    return ok;
}

void TAMImage::paintEvent(QPaintEvent*) {
    if (picture_.isNull()) return;
    QPainter p(this);
    p.drawPixmap(0, 0, picture_);
}

void TAMImage::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
}

// A click is a press and release of the left button over the picture, like the
// image control it stands for.
void TAMImage::mouseReleaseEvent(QMouseEvent* event) {
    const bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    pressed_ = false;
    if (click && isEnabled()) emit clicked();
}

}  // namespace isp
