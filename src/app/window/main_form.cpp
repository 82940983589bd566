#include "app/window/main_form.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QKeyEvent>

#include "app/shell/command_line.h"

namespace isp {

namespace {

// Stands for "Courier New": same metrics.
QFont Mono(int pixels, bool bold = false) {
    QFont f(QStringLiteral("Liberation Mono"));
    f.setStyleHint(QFont::TypeWriter);
    f.setFixedPitch(true);
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

// Stands for "MS Sans Serif" 11 px: the system's UI font at that size.
QFont UiFont() {
    QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    f.setPixelSize(11);
    return f;
}

void HideAndUncheck(QCheckBox* cb) {
    cb->setChecked(false);
    cb->hide();
}

}  // namespace

TispFORM::TispFORM(QWidget* parent) : QWidget(parent, Qt::Window) {
    // Fixed single border, system menu and minimise box only.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(kClientWidth, kClientHeight);
    setFont(UiFont());

    Iopen = new TAMImage(this);
    Iopen->move(8, 8);
    Iopen->setToolTip(QStringLiteral("Open file (Ctrl+O)"));
    Iprogram = new TAMImage(this);
    Iprogram->move(48, 8);
    Iprogram->setToolTip(QStringLiteral("Program (Ctrl+P)"));
    Istop = new TAMImage(this);
    Istop->move(88, 8);
    Istop->setToolTip(QStringLiteral("Stop (ESC)"));
    Iinfo = new TAMImage(this);
    Iinfo->move(128, 8);
    Iinfo->setToolTip(QStringLiteral("Info (Ctrl+I)"));

    Lver = new QLabel(this);
    Lver->setGeometry(168, 7, 512, 33);
    Lver->setAlignment(Qt::AlignCenter);
    Lver->setFont(Mono(15, true));
    Lver->setAutoFillBackground(true);

    Info1 = new StatusPanelWidget(this);
    Info1->setGeometry(8, 48, 672, 240);
    // Every line written shows in the title too, so that the progress of a
    // minimised window stays visible in the task bar.
    Info1->onTitle = [this](const QString& title) { setWindowTitle(title); };

    CBman = new QCheckBox(QStringLiteral("&Manual firmware select"), this);
    CBman->setGeometry(8, 288, 233, 17);
    CBdonotscan = new QCheckBox(QStringLiteral("Do &not scan COM ports"), this);
    CBdonotscan->setGeometry(8, 305, 233, 17);

    LBhiddevs = new QListWidget(this);
    LBhiddevs->setGeometry(88, 289, 593, 32);
    LBhiddevs->setFont(Mono(11));
    LBhiddevs->setUniformItemSizes(true);
    LBhiddevs->setStyleSheet(QStringLiteral("QListWidget::item { height: 14px; }"));

    Bclearlog = new QPushButton(QStringLiteral("&Clear log"), this);
    Bclearlog->setGeometry(472, 304, 65, 19);
    CBlogcomm = new QCheckBox(QStringLiteral("&Logging"), this);
    CBlogcomm->setGeometry(545, 305, 66, 17);
    CBlogprog = new QCheckBox(QStringLiteral("Log &prog"), this);
    CBlogprog->setGeometry(611, 305, 70, 17);

    Mlog = new QPlainTextEdit(this);
    Mlog->setGeometry(8, 326, 664, 711);
    Mlog->setFont(Mono(13));
    Mlog->setReadOnly(true);
    Mlog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Mlog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Mlog->setLineWrapMode(QPlainTextEdit::NoWrap);

    // The status bar takes the bottom 24 pixels of the client area.
    StatusBar1 = new QStatusBar(this);
    StatusBar1->setGeometry(0, kClientHeight - kStatusBarHeight, kClientWidth, kStatusBarHeight);
    StatusBar1->setSizeGripEnabled(false);
    StatusPanel0 = new QLabel(StatusBar1);
    StatusPanel0->setFixedWidth(kStatusPanel0Width);
    StatusPanel1 = new QLabel(StatusBar1);
    StatusBar1->addWidget(StatusPanel0);
    StatusBar1->addWidget(StatusPanel1, 1);
    // The bar takes no input; its texts stay as readable as when it is enabled.
    StatusBar1->setEnabled(false);
    QPalette bar = StatusBar1->palette();
    bar.setColor(QPalette::Disabled, QPalette::WindowText, bar.color(QPalette::Active, QPalette::WindowText));
    StatusBar1->setPalette(bar);

    ispTimer = new QTimer(this);
    ispTimer->setInterval(100);

    // All check boxes are hidden at design time, and so is the traffic log.
    for (QCheckBox* cb : {CBman, CBdonotscan}) cb->hide();
    for (QCheckBox* cb : {CBlogcomm, CBlogprog}) HideAndUncheck(cb);
    Bclearlog->hide();
    Mlog->hide();

    connect(Iopen, &TAMImage::clicked, this, [this] { if (onOpen) onOpen(); });
    connect(Iprogram, &TAMImage::clicked, this, [this] { if (onProgram) onProgram(); });
    connect(Istop, &TAMImage::clicked, this, [this] { if (onStop) onStop(); });
    connect(Iinfo, &TAMImage::clicked, this, [this] { if (onInfo) onInfo(); });
    connect(ispTimer, &QTimer::timeout, this, [this] { if (onTimer) onTimer(); });
    connect(LBhiddevs, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        if (onHidListChoose && item) onHidListChoose(LBhiddevs->row(item));
    });
    // The log's "Clear log" button and logging boxes stay hidden and do nothing.

    // Key preview: the window sees each key before the control with the focus.
    qApp->installEventFilter(this);

    FormCreate();
}

TispFORM::~TispFORM() {
    if (qApp) qApp->removeEventFilter(this);
}

void TispFORM::FormCreate() {
    HidListTop = LBhiddevs->y();
    LBhiddevs->setEnabled(false);
    LBhiddevs->hide();
    QApplication::setApplicationDisplayName(QString());
    setWindowTitle(QStringLiteral("ISP"));
    Iinfo->hide();
    StatusPanel0->setText(QString::fromStdString(BuildText()));
}

void TispFORM::PlaceOn(const QRect& workArea) {
    const QSize frame = frameGeometry().size().isValid() && isVisible() ? frameGeometry().size() : size();
    int top = (workArea.height() - frame.height()) / 2;
    top = top >= kAboveCentre ? top - kAboveCentre : 0;
    int left = std::max(0, (workArea.width() - frame.width()) / 2);
    move(workArea.x() + left, workArea.y() + top);
}

int TispFORM::CharCode(const QKeyEvent& event) {
    if (event.key() == Qt::Key_Escape) return 27;
    if (event.modifiers() & Qt::ControlModifier) {
        const int k = event.key();
        if (k >= Qt::Key_A && k <= Qt::Key_Z) return k - Qt::Key_A + 1;
    }
    return 0;
}

bool TispFORM::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* w = qobject_cast<QWidget*>(watched);
        if (w && w->window() == this) {
            auto* ke = static_cast<QKeyEvent*>(event);
            const int code = CharCode(*ke);
            // In the log, Ctrl+A selects all text.
            if (code == 1 && w == Mlog) {
                Mlog->selectAll();
                return true;
            }
            if ((code == 9 || code == 15 || code == 16 || code == 27) && onKey) {
                onKey(code);
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TispFORM::closeEvent(QCloseEvent* event) {
    if (canClose && !canClose()) {
        event->ignore();
        return;
    }
    event->accept();
    if (onClosed) onClosed();
}

}  // namespace isp
