/*
 * Lets the user pick one numbered item from a drop-down list, in one of two dialogs chosen by
 * whether there is an explanation to show. RunChooseDialog builds the dialog, and AskUntilChosen
 * fills, centres and runs it until an item is chosen or the user cancels. The list shows texts,
 * but the answer is the number stored with the item, so sorting the lines does not change what a
 * choice means.
 */
#include "app/window/dialog_choose.h"

#include <QKeyEvent>
#include <algorithm>

#include "app/window/dialog_common.h"
#include "app/window/dialogs.h"

namespace isp {

namespace {

constexpr int kEscape = 27;

QPushButton* Button(QWidget* parent, const char* caption, QRect place) {
    auto* b = new QPushButton(QString::fromLatin1(caption), parent);
    b->setGeometry(place);
    return b;
}

void FillCombo(QComboBox* box, const std::vector<ChoiceItem>& items, int preselect, bool sorted) {
    box->clear();
    // Pointers are sorted instead of the items, so the caller's const vector keeps its order. They
    // are used only within this call.
    std::vector<const ChoiceItem*> order;
    for (const ChoiceItem& it : items) order.push_back(&it);
    if (sorted) {
        // Kept sorted by text, without regard to case, like the list the
        // installers know; equal texts keep the caller's order.
        std::stable_sort(order.begin(), order.end(), [](const ChoiceItem* a, const ChoiceItem* b) {
            // A negative result means that a comes before b; equal texts must give false, as the
            // sort needs a strict order. For example, "Alpha" comes before "beta" although the
            // case differs.
            return dialog::Text(a->text).compare(dialog::Text(b->text), Qt::CaseInsensitive) < 0;
        });
    }
    for (const ChoiceItem* it : order) box->addItem(dialog::Text(it->text), it->number);
    // Set even when nothing is to be preselected, because a combo box selects its first item by
    // itself when filled. findData gives -1 for a number that is not in the list, which clears the
    // selection. With unsorted numbers 7 and 3, preselect 3 gives index 1 and preselect 5 gives
    // -1.
    box->setCurrentIndex(preselect < 0 ? -1 : box->findData(preselect));
}

// Leaves `number` untouched when nothing is selected, so the caller must test the result first.
bool SelectedNumber(const QComboBox* box, int& number) {
    if (box->currentIndex() < 0) return false;
    number = box->currentData().toInt();
    return true;
}

// Esc is the Cancel button, whatever has the focus (key preview).
bool EscapeClicks(QKeyEvent* event, QPushButton* cancel) {
    // The second test catches a key event that carries character 27 as its text under another key
    // code. True tells the caller that the key is used up and must not reach QDialog as well.
    if (event->key() != Qt::Key_Escape && !(event->text().size() == 1 && event->text()[0].unicode() == kEscape))
        return false;
    cancel->click();
    return true;
}

}  // namespace

// ---------------------------------------------------------------- TISP_CH

TISP_CH::TISP_CH(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint) {
    setFixedSize(kClientWidth, kClientHeight);
    setFont(dialog::UiFont());
    STinfo = new QLabel(this);
    STinfo->setGeometry(12, 16, 464, 49);
    QFont f = font();
    f.setPixelSize(13);
    STinfo->setFont(f);
    STinfo->setWordWrap(true);
    STinfo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    CBhardware = new QComboBox(this);
    CBhardware->setGeometry(12, 88, 464, 21);
    CBhardware->setMaxVisibleItems(12);
    Bok = Button(this, "&Ok", {200, 128, 88, 25});
    Bok->setDefault(true);
    Bcancel = Button(this, "Cance&l", {183, 168, 121, 25});
    // Without this, Cancel would become the default button while it has the focus, and Enter would
    // press it. As it is, Enter goes to Ok.
    Bcancel->setAutoDefault(false);
    connect(Bok, &QPushButton::clicked, this, &QDialog::accept);
    connect(Bcancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TISP_CH::Fill(const std::vector<ChoiceItem>& items, int preselect) {
    FillCombo(CBhardware, items, preselect, true);
}

bool TISP_CH::Selected(int& number) const { return SelectedNumber(CBhardware, number); }

void TISP_CH::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Runs on each showing, so the list has the focus again when the dialog returns after Ok
    // without a selection.
    CBhardware->setFocus();
}

void TISP_CH::keyPressEvent(QKeyEvent* event) {
    if (!EscapeClicks(event, Bcancel)) QDialog::keyPressEvent(event);
}

// ---------------------------------------------------------------- TISP_ADR

TISP_ADR::TISP_ADR(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint) {
    setFixedSize(kClientWidth, kClientHeight);
    setFont(dialog::UiFont());
    CBadr = new QComboBox(this);
    CBadr->setGeometry(56, 40, 144, 21);
    CBadr->setMaxVisibleItems(17);
    Bok = Button(this, "&Ok", {84, 88, 88, 25});
    Bok->setDefault(true);
    Bcancel = Button(this, "Cance&l", {68, 128, 121, 25});
    Bcancel->setAutoDefault(false);
    connect(Bok, &QPushButton::clicked, this, &QDialog::accept);
    connect(Bcancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TISP_ADR::Fill(const std::vector<ChoiceItem>& items, int preselect) {
    // Not sorted: the lines stay in the order the caller gave.
    FillCombo(CBadr, items, preselect, false);
}

bool TISP_ADR::Selected(int& number) const { return SelectedNumber(CBadr, number); }

void TISP_ADR::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    CBadr->setFocus();
}

void TISP_ADR::keyPressEvent(QKeyEvent* event) {
    if (!EscapeClicks(event, Bcancel)) QDialog::keyPressEvent(event);
}

// ---------------------------------------------------------------- caller pattern

namespace {

// A template because Fill, Selected, Bok and Bcancel are declared separately in each dialog class
// and not in a common base.
template <class Dialog>
bool AskUntilChosen(Dialog& d, QWidget* parent, const std::string& caption, const std::vector<ChoiceItem>& items,
                    int preselect, int& number) {
    d.setWindowTitle(dialog::Text(caption));
    d.Fill(items, preselect);
    d.Bok->setText(QStringLiteral("&Ok"));
    d.Bcancel->setText(QStringLiteral("Cance&l"));
    dialog::CentreOn(&d, parent);
    // OK without a selection shows the dialog again; anything but OK cancels.
    while (d.exec() == QDialog::Accepted) {
        // The same dialog object is run again, so the list is not refilled. `number` is written
        // only on the way out with true; after Cancel it still holds the caller's value.
        if (d.Selected(number)) return true;
    }
    return false;
}

}  // namespace

bool RunChooseDialog(QWidget* parent, const std::string& caption, const std::string& info,
                     const std::vector<ChoiceItem>& items, int preselect, int& number) {
    // An empty explanation selects the address dialog, which has no label for one. This also
    // decides the order of the list: the caller's order here, sorted by text below.
    if (info.empty()) {
        TISP_ADR d(parent);
        return AskUntilChosen(d, parent, caption, items, preselect, number);
    }
    TISP_CH d(parent);
    d.STinfo->setText(dialog::Text(info));
    return AskUntilChosen(d, parent, caption, items, preselect, number);
}

}  // namespace isp
