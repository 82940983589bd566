#pragma once
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "app/window/image_button.h"
#include "app/window/status_panel_widget.h"

namespace isp {

// The main window: four image buttons, the loaded image's caption, the status
// panel, the two option check boxes, the USB device list, the (always hidden)
// traffic log and the status bar, at the fixed places the installers know from
// the screenshots in their manuals. The window only shows and forwards; what the
// commands do lives in the shell, which the front end connects through the hooks.
class TispFORM : public QWidget {
    Q_OBJECT
public:
    static constexpr int kClientWidth = 688;
    static constexpr int kClientHeight = 350;
    static constexpr int kStatusBarHeight = 24;
    static constexpr int kStatusPanel0Width = 456;
    // The window sits this far above the vertical centre of the work area,
    // leaving room for the USB list and status lines below it.
    static constexpr int kAboveCentre = 200;

    explicit TispFORM(QWidget* parent = nullptr);
    ~TispFORM() override;

    // Controls, by the names the rest of the program uses.
    TAMImage* Iopen;
    TAMImage* Iprogram;
    TAMImage* Istop;
    TAMImage* Iinfo;
    QLabel* Lver;
    StatusPanelWidget* Info1;
    QCheckBox* CBman;
    QCheckBox* CBdonotscan;
    QListWidget* LBhiddevs;
    QPushButton* Bclearlog;
    QCheckBox* CBlogcomm;
    QCheckBox* CBlogprog;
    QPlainTextEdit* Mlog;
    QStatusBar* StatusBar1;
    QLabel* StatusPanel0;
    QLabel* StatusPanel1;
    QTimer* ispTimer;

    // The designed Top of the USB list, remembered at creation; the USB list
    // moves and comes back to it.
    int HidListTop = 0;

    // Places the window 200 pixels above the vertical centre of `workArea`
    // (at the top when there is no room), centred horizontally.
    void PlaceOn(const QRect& workArea);

    // Hooks for the shell. Keys arrive as the character code the command
    // keys produce (9 Ctrl+I, 15 Ctrl+O, 16 Ctrl+P, 27 Esc), seen before any
    // control (key preview).
    std::function<void()> onOpen, onProgram, onStop, onInfo, onTimer;
    std::function<void(int code)> onKey;
    std::function<bool()> canClose;  // false while a run is in progress
    // Double click or Enter on entry `index` (from 0) of the USB device list.
    std::function<void(int index)> onHidListChoose;
    std::function<void()> onClosed;

    // The character code of a key event as the command keys see it; 0 for others.
    static int CharCode(const QKeyEvent& event);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void FormCreate();
};

}  // namespace isp
