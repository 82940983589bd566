/*
 * Stands between the session and the widgets of the main window. Questions from a run become modal
 * boxes and dialogs over the form, and their answers come back as return values or through
 * reference parameters. In the other direction ApplyWindowState copies the window state held in
 * the session onto the form, while the two option boxes write the user's clicks back into the
 * session. PumpEvents keeps Qt and the USB link served while a caller waits.
 */
#include "app/window/window_host.h"

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>

#include "app/shell/shell.h"
#include "app/window/dialogs.h"
#include "app/window/main_form.h"
#include "engine/session.h"
#include "link/usb_hid.h"

namespace isp {

namespace {

// Maps each byte to one character; the length is passed along, so a zero byte does not cut the
// text short.
QString Latin1(const std::string& s) { return QString::fromLatin1(s.data(), qsizetype(s.size())); }

// Loads the icon only when the enabled state or the name differs, so repeated calls stay cheap.
// IconName() is upper-cased, hence the toUpper() on this side: "IA_prog" must match a shown
// "IA_PROG".
void Render(TAMImage* image, const ImageButtonState& b) {
    const QString picture = Latin1(b.picture);
    if (image->isEnabled() != b.enabled || image->IconName() != picture.toUpper()) {
        if (b.enabled)
            image->AMenable(picture);
        else
            image->AMdisable(picture);
    }
    image->setVisible(b.visible);
}

}  // namespace

WindowHost::WindowHost(TispFORM& form, Session& session) : form_(form), session_(session) {
    // The run reads the two option boxes from the session, never from a widget.
    QObject::connect(form_.CBman, &QCheckBox::toggled, &form_,
                     [this](bool on) { session_.options.ManualSelect = on; });
    // toggled also fires when ApplyWindowState calls setChecked with a new value; the handler then
    // just stores the value that was read from the session.
    QObject::connect(form_.CBdonotscan, &QCheckBox::toggled, &form_,
                     [this](bool on) { session_.options.DoNotScan = on; });
}

TAMStatus& WindowHost::Panel() { return form_.Info1->Model(); }

BoxAnswer WindowHost::MessageBox(const std::string& text, BoxKind kind) {
    // Once the program is to end, further boxes close at once.
    if (session_.app.terminationRequested) return BoxAnswer::Closed;
    // Replaces the real box when set; it comes after the termination check, so a program that is
    // ending gets Closed either way.
    if (boxOverride) return boxOverride(text, kind);

    QMessageBox box(&form_);
    box.setWindowTitle(Latin1(session_.window.caption));
    box.setText(Latin1(text));
    switch (kind) {
        case BoxKind::Confirm:
        case BoxKind::ConfirmAll:
            box.setIcon(QMessageBox::Question);
            break;
        case BoxKind::Warning:
        case BoxKind::WarningAll:
            box.setIcon(QMessageBox::Warning);
            break;
        default:
            box.setIcon(QMessageBox::Information);
            break;
    }
    // Buttons are chosen apart from the icon: WarningAll, for example, gets the warning icon from
    // the first switch and Yes, No and Yes to All from this one.
    switch (kind) {
        case BoxKind::Confirm:
        case BoxKind::Warning:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            break;
        case BoxKind::ConfirmAll:
        case BoxKind::WarningAll:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::YesToAll);
            break;
        default:
            box.setStandardButtons(QMessageBox::Ok);
            break;
    }
    box.exec();
    // Null when the box ended without a button; NoButton then falls through to Closed.
    QAbstractButton* clicked = box.clickedButton();
    switch (clicked ? box.standardButton(clicked) : QMessageBox::NoButton) {
        case QMessageBox::Yes:
            return BoxAnswer::Yes;
        case QMessageBox::YesToAll:
            return BoxAnswer::YesToAll;
        case QMessageBox::No:
            return BoxAnswer::No;
        case QMessageBox::Ok:
            return BoxAnswer::Ok;
        default:
            return BoxAnswer::Closed;
    }
}

bool WindowHost::ChooseItem(const std::string& caption, const std::string& info, const std::vector<ChoiceItem>& items,
                            int preselect, int& number) {
    // When refused here, `number` is left as the caller set it.
    if (session_.app.terminationRequested) return false;
    return RunChooseDialog(&form_, caption, info, items, preselect, number);
}

bool WindowHost::ChooseChecked(const std::string& caption, std::vector<CheckItem>& items) {
    if (session_.app.terminationRequested) return false;
    return RunExpandersDialog(&form_, caption, items);
}

// `value` is both the text offered for editing and the result. It is written only on OK, so a
// cancel keeps the old text, while OK on an emptied field returns true with an empty string.
bool WindowHost::InputText(const std::string& caption, const std::string& prompt, std::string& value) {
    if (session_.app.terminationRequested) return false;
    bool ok = false;
    QString text = QInputDialog::getText(&form_, Latin1(caption), Latin1(prompt), QLineEdit::Normal, Latin1(value),
                                         &ok);
    if (ok) {
        // Texts of this program are bytes; what is not Latin-1 cannot be sent.
        QByteArray bytes = text.toLatin1();
        value.assign(bytes.constData(), size_t(bytes.size()));
    }
    return ok;
}

bool WindowHost::RunPortDialog(PortDialogModel& model) {
    if (session_.app.terminationRequested) return false;
    return RunPortDialogModal(&form_, model);
}

void WindowHost::ShowInfo(const std::string& text) {
    if (session_.app.terminationRequested) return;
    RunInfoWindow(&form_, text);
}

void WindowHost::ApplyWindowState() {
    WindowState& w = session_.window;
    // Compared with the caption last applied, not with the window's title: the status panel's
    // onTitle hook also sets that title, and setting the caption on every call would wipe out the
    // progress shown there.
    if (w.caption != appliedCaption_) {
        appliedCaption_ = w.caption;
        form_.setWindowTitle(Latin1(w.caption));
        QApplication::setApplicationName(Latin1(w.caption));
        Panel().SetCaption(w.caption);
    }
    Render(form_.Iopen, w.Iopen);
    Render(form_.Iprogram, w.Iprogram);
    Render(form_.Istop, w.Istop);
    Render(form_.Iinfo, w.Iinfo);
    form_.CBman->setVisible(w.CBmanVisible);
    form_.CBdonotscan->setVisible(w.CBdonotscanVisible);
    // The run may clear an option (cancelling the port dialog clears "Manual
    // firmware select"): the box shows what the next run will do.
    form_.CBman->setChecked(session_.options.ManualSelect);
    form_.CBdonotscan->setChecked(session_.options.DoNotScan);
    // A one-time request: it is dropped even if the box is hidden, so the focus cannot jump there
    // later. The visibility set above has to be in place first.
    if (w.focusToDoNotScan) {
        if (form_.CBdonotscan->isVisible()) form_.CBdonotscan->setFocus();
        w.focusToDoNotScan = false;
    }
    RenderHidList();
    form_.Lver->setText(Latin1(w.Lver));
    form_.StatusPanel0->setText(Latin1(w.statusPanel0));
    form_.StatusPanel1->setText(Latin1(w.statusPanel1));
    form_.setEnabled(w.windowEnabled && w.inputEnabled);
}

void WindowHost::RenderHidList() {
    WindowState& w = session_.window;
    QListWidget* list = form_.LBhiddevs;
    std::vector<std::string> names;
    for (const auto& e : session_.usb.List) names.push_back(e.name);
    // Refilling clears the selection and scroll position, so it happens only when the names or
    // their order changed.
    if (names != shownHidList_) {
        shownHidList_ = names;
        list->clear();
        for (const std::string& n : names) list->addItem(Latin1(n));
    }
    list->setGeometry(list->x(), w.LBhiddevsTop, list->width(), w.LBhiddevsHeight);
    // Must run before setVisible below, since the change from hidden to shown is recognised by
    // isVisible() still being false. Later calls with the list on screen leave the user's
    // selection alone.
    if (w.LBhiddevsVisible && !list->isVisible()) {
        // Shown for a choice: no entry is selected until the user picks one.
        list->setCurrentRow(-1);
        list->clearSelection();
        list->raise();
    }
    list->setVisible(w.LBhiddevsVisible);
    list->setEnabled(w.LBhiddevsEnabled);
    // Follows setVisible and setEnabled because a disabled widget does not accept the focus.
    if (w.focusToHidList) {
        if (list->isVisible()) list->setFocus();
        w.focusToHidList = false;
    }
}

// The host is constructed before the shell, so without a shell this does nothing.
void WindowHost::AllDisable(bool stopToo) {
    if (shell_) shell_->AllDisable(stopToo);
}

void WindowHost::AllEnable() {
    if (shell_) shell_->AllEnable();
}

void WindowHost::PumpEvents(uint32_t maxWaitMs) {
    // A report taken now is input for the wait: no sleep.
    if (usb_ && usb_->Serve()) maxWaitMs = 0;
    // With a wait of 100 and a device chosen, pending Qt events are handled first, the backend is
    // waited on for up to 100 ms, and Pump then runs with 0 so that the time is not spent twice.
    if (maxWaitMs != 0 && usb_ && usb_->HasDevice() && usb_->Backend()) {
        // The chosen USB device's input reports arrive on its backend, not
        // through Qt's dispatcher: sleep on them instead.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        usb_->Backend()->WaitReadable(maxWaitMs);
        maxWaitMs = 0;
    }
    pump_.Pump(maxWaitMs);
    // Takes up what arrived during the wait, so the caller sees it on return and not one call
    // later.
    if (usb_) usb_->Serve();
}

}  // namespace isp
