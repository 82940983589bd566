/*
 * Shows the port model as a dialog and passes the user's input back to it. A check box writes its
 * option straight into the model, while a port button or Scan calls a model method. When the model
 * changes it calls OnChanged, which leads to Sync, and Sync sets the controls from the model.
 * State therefore belongs in the model: what is set on a control alone is overwritten by the next
 * Sync. The model must outlive the dialog, which refers to it until its destructor ends.
 */
#include "app/window/dialog_port.h"

#include <QScrollBar>

#include "app/window/dialog_common.h"
#include "app/window/dialogs.h"
#include "link/port_dialog_model.h"

namespace isp {

TISP_RS::TISP_RS(PortDialogModel& model, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint), model_(model) {
    setFixedSize(kClientWidth, kClientHeight);
    setFont(dialog::UiFont());

    AMRS = new QScrollArea(this);
    AMRS->setGeometry(14, 8, 98, 124);
    AMRS->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    AMRS->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    AMRS->setWidgetResizable(false);
    // Created without a parent because setWidget hands it to the scroll area, which then owns it.
    radioBox_ = new QWidget;
    AMRS->setWidget(radioBox_);

    auto box = [this](int top) {
        auto* cb = new QCheckBox(this);
        cb->setGeometry(128, top, 137, 17);
        return cb;
    };
    CBslow = box(8);
    CBrst = box(25);
    CBrs485 = box(42);
    CBdirectRS = box(59);
    CBlogging = box(76);
    CBnoencryption = box(93);
    CBvaltrix2expanders = box(110);

    Bscan = new QPushButton(this);
    Bscan->setGeometry(14, 139, 98, 25);
    Bscan->setAutoDefault(false);
    Bok = new QPushButton(this);
    Bok->setGeometry(124, 139, 53, 25);
    Bok->setDefault(true);
    Bcancel = new QPushButton(this);
    Bcancel->setGeometry(184, 139, 88, 25);
    Bcancel->setAutoDefault(false);

    PortOptions& o = model_.Options();
    Bind(CBslow, o.CBslow);
    Bind(CBrst, o.CBrst);
    Bind(CBrs485, o.CBrs485);
    Bind(CBdirectRS, o.CBdirectRS);
    Bind(CBlogging, o.CBlogging);
    Bind(CBnoencryption, o.CBnoencryption);
    Bind(CBvaltrix2expanders, o.CBvaltrix2expanders);

    // Scan runs the same steps as showing the dialog.
    connect(Bscan, &QPushButton::clicked, this, [this] { model_.FormShow(); });
    // Ok closes the dialog only if the model accepts the choice; otherwise it stays open.
    connect(Bok, &QPushButton::clicked, this, [this] {
        if (model_.CanAccept()) accept();
    });
    connect(Bcancel, &QPushButton::clicked, this, &QDialog::reject);

    // Hooked up only after all controls exist, since Sync uses them. The direct call then shows
    // the model's present state without waiting for a change.
    model_.OnChanged = [this] { Sync(); };
    Sync();
}

// The callback holds this dialog's address, so it must be gone before the dialog is, or a later
// change in the model would call into a destroyed object.
TISP_RS::~TISP_RS() { model_.OnChanged = nullptr; }

// Keeps a reference to the option, which must stay at its address as long as the dialog lives. The
// handler stores the tick and does not start a Sync.
void TISP_RS::Bind(QCheckBox* box, CheckOption& option) {
    connect(box, &QCheckBox::toggled, this, [&option](bool on) { option.checked = on; });
}

void TISP_RS::SyncBox(QCheckBox* box, const CheckOption& option, const std::string& caption) {
    box->setText(dialog::Text(caption));
    // Blocks toggled while the box is set from the model, so that the handler from Bind does not
    // run for a change the user did not make.
    QSignalBlocker quiet(box);
    box->setChecked(option.checked);
    box->setVisible(option.visible);
}

// Gives null for an index outside the list, such as -1 or any index while the list is empty.
QRadioButton* TISP_RS::Radio(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= radios_.size()) return nullptr;
    return radios_[static_cast<size_t>(index)];
}

void TISP_RS::RebuildRadios() {
    // A radio may be the sender of the click that led here; let Qt delete it later.
    for (QRadioButton* r : radios_) {
        r->hide();
        r->deleteLater();
    }
    radios_.clear();
    const TAMRS& rs = model_.Ports();
    const PortListGeometry& g = rs.Geometry;
    AMRS->resize(g.boxWidth, g.boxHeight);
    int count = static_cast<int>(rs.Radios.size());
    // The content ends one top margin below the last button: with 3 ports that is RadioTop(2) plus
    // the item height and the margin. With no ports it is 0, so nothing scrolls.
    int contentHeight = count > 0 ? g.RadioTop(count - 1) + g.itemHeight + g.topMargin : 0;
    // Room for the vertical scroll bar is set aside even when it is not showing, so its appearance
    // does not cover the content. The next line still never goes below what a button needs.
    int contentWidth = g.boxWidth - AMRS->verticalScrollBar()->sizeHint().width() - 2 * AMRS->frameWidth();
    radioBox_->resize(std::max(contentWidth, g.RadioLeft() + PortListGeometry::kRadioWidth), contentHeight);
    for (int i = 0; i < count; ++i) {
        auto* r = new QRadioButton(radioBox_);
        r->setGeometry(g.RadioLeft(), g.RadioTop(i), PortListGeometry::kRadioWidth, g.itemHeight);
        connect(r, &QRadioButton::clicked, this, [this, i] { model_.ClickPort(i); });
        // A child added to a parent that is already visible stays hidden until it is shown.
        r->show();
        radios_.push_back(r);
    }
    // Remembers which captions the buttons were built for; Sync compares against this to decide on
    // the next rebuild.
    shownCaptions_.clear();
    for (const PortEntry& e : rs.Radios) shownCaptions_.push_back(e.caption);
}

void TISP_RS::Sync() {
    const PortDialogCaptions& c = model_.captions;
    setWindowTitle(dialog::Text(c.form));
    const PortOptions& o = model_.Options();
    SyncBox(CBslow, o.CBslow, c.slow);
    SyncBox(CBrst, o.CBrst, c.restart);
    SyncBox(CBrs485, o.CBrs485, c.rs485);
    SyncBox(CBdirectRS, o.CBdirectRS, c.direct);
    SyncBox(CBlogging, o.CBlogging, c.logging);
    SyncBox(CBnoencryption, o.CBnoencryption, c.noEncryption);
    SyncBox(CBvaltrix2expanders, o.CBvaltrix2expanders, c.valtrix2);
    Bscan->setText(dialog::Text(c.scan));
    Bok->setText(dialog::Text(c.ok));
    Bcancel->setText(dialog::Text(c.cancel));

    const TAMRS& rs = model_.Ports();
    // Buttons are rebuilt only when the number, text or order of the captions differs, so an
    // unchanged list keeps its widgets and the focus. Afterwards radios_ and rs.Radios have the
    // same length, which the loop below relies on.
    bool same = shownCaptions_.size() == rs.Radios.size();
    for (size_t i = 0; same && i < rs.Radios.size(); ++i) same = shownCaptions_[i] == rs.Radios[i].caption;
    if (!same) RebuildRadios();
    for (size_t i = 0; i < radios_.size(); ++i) {
        const PortEntry& e = rs.Radios[i];
        QRadioButton* r = radios_[i];
        QSignalBlocker quiet(r);
        r->setText(dialog::Text(e.caption));
        r->setEnabled(e.enabled);
        // Only a tick is set, never cleared: buttons with one parent exclude each other, so
        // checking one unchecks the rest.
        if (e.checked) r->setChecked(true);
    }

    AMRS->setVisible(model_.ListVisible);
    // Bok is left out because it also depends on BokEnabled and is set on its own below.
    for (QWidget* w : std::initializer_list<QWidget*>{AMRS, CBslow, CBrst, CBrs485, CBdirectRS, CBlogging,
                                                      CBnoencryption, CBvaltrix2expanders, Bscan, Bcancel})
        w->setEnabled(model_.ControlsEnabled);
    Bscan->setVisible(model_.BscanVisible);
    Bok->setEnabled(model_.ControlsEnabled && model_.BokEnabled);
    // Moves the focus once for each new ShowCount, so later Syncs do not take it away from the
    // user. The count is stored only when the list is visible and enabled; until then the move
    // stays pending.
    if (model_.ControlsEnabled && model_.ListVisible && focusedShow_ != model_.ShowCount) {
        focusedShow_ = model_.ShowCount;
        if (QRadioButton* r = Radio(model_.FocusIndex)) {
            r->setFocus();
            AMRS->ensureWidgetVisible(r);
        }
    }
}

bool RunPortDialogModal(QWidget* parent, PortDialogModel& model) {
    TISP_RS dialog(model, parent);
    // The variable has the same name as the namespace, but a name before :: is not looked up among
    // variables, so this still finds the namespace's function.
    dialog::CentreOnScreen(&dialog);
    // The model is asked again after the dialog has closed, so true needs both Ok and a choice
    // that is still acceptable.
    return dialog.exec() == QDialog::Accepted && model.CanAccept();
}

}  // namespace isp
