#pragma once
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace isp {

// One of the main window's image buttons (Open, Program, Stop, Info): a 31 x 31
// picture whose enabled state and picture are switched together. Pictures come
// from the program's resources: IA_* for the enabled look, II_* for the disabled.
class TAMImage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSize = 31;

    explicit TAMImage(QWidget* parent = nullptr);

    // Enable (disable) the control and show the icon `name`. Names are matched
    // without regard to case ("IA_prog" is the resource IA_PROG). The enabled
    // state is switched first; a missing icon leaves the control blank and
    // returns false.
    bool AMenable(const QString& name);
    bool AMdisable(const QString& name);

    // The resource name currently shown, upper-cased; empty when none.
    const QString& IconName() const { return iconName_; }
    const QPixmap& Picture() const { return picture_; }

    // The path of icon `name` among the resources (":/icons/IA_PROG.png").
    static QString ResourcePath(const QString& name);

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool Show(const QString& name);

    QPixmap picture_;
    QString iconName_;
    bool pressed_ = false;
};

// Registers the window's compiled-in resources (the icons). The window library
// is static, so its resources must be pulled in explicitly; safe to call again.
void InitWindowResources();

}  // namespace isp
