/*
 * Shows a list of lines with check boxes and hands the ticks back to the caller's items.
 * RunExpandersDialog fills the list, runs the dialog and reads the ticks only after Ok. Fill and
 * Read are tied together by position, so the items must keep their order and must not be changed
 * in between.
 */
#include "app/window/dialog_expanders.h"

#include "app/window/dialog_common.h"
#include "app/window/dialogs.h"

namespace isp {

TISP_EXP::TISP_EXP(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) {
    resize(kClientWidth, kClientHeight);
    setFont(dialog::UiFont());
    CLBexp = new QListWidget(this);
    CLBexp->setGeometry(16, 16, 721, 68);
    CLBexp->setFont(dialog::Mono(13));
    CLBexp->setUniformItemSizes(true);
    CLBexp->setSelectionMode(QAbstractItemView::SingleSelection);
    Ball = new QPushButton(QStringLiteral("&All"), this);
    Ball->setGeometry(746, 16, 72, 25);
    // Keeps Enter on Ok even while this button has the focus; the same holds for None and Cancel.
    Ball->setAutoDefault(false);
    Bnone = new QPushButton(QStringLiteral("&None"), this);
    Bnone->setGeometry(746, 48, 72, 25);
    Bnone->setAutoDefault(false);
    Bok = new QPushButton(QStringLiteral("&Ok"), this);
    Bok->setGeometry(859, 16, 54, 25);
    Bok->setDefault(true);
    Bcancel = new QPushButton(QStringLiteral("Cance&l"), this);
    Bcancel->setGeometry(842, 48, 88, 25);
    Bcancel->setAutoDefault(false);
    connect(Ball, &QPushButton::clicked, this, [this] { BallClick(); });
    connect(Bnone, &QPushButton::clicked, this, [this] { BnoneClick(); });
    connect(Bok, &QPushButton::clicked, this, &QDialog::accept);
    connect(Bcancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TISP_EXP::Fill(const std::vector<CheckItem>& items) {
    CLBexp->clear();
    for (const CheckItem& it : items) {
        auto* line = new QListWidgetItem(dialog::Text(it.text), CLBexp);
        line->setData(Qt::UserRole, it.number);
        // Only the height matters here. Four lines of 16 pixels take 64 of the list's 68.
        line->setSizeHint(QSize(0, kItemHeight));
        Qt::ItemFlags flags = Qt::ItemIsUserCheckable | Qt::ItemIsSelectable;
        // Without the enabled flag the user cannot change the tick, but the line still shows the
        // state set below.
        if (it.enabled) flags |= Qt::ItemIsEnabled;
        line->setFlags(flags);
        line->setCheckState(it.checked ? Qt::Checked : Qt::Unchecked);
    }
}

void TISP_EXP::Read(std::vector<CheckItem>& items) const {
    // Stops at the shorter of the two, so a list of 3 lines read into 2 items sets items 0 and 1
    // only.
    for (int i = 0; i < CLBexp->count() && static_cast<size_t>(i) < items.size(); ++i)
        items[static_cast<size_t>(i)].checked = CLBexp->item(i)->checkState() == Qt::Checked;
}

void TISP_EXP::SetEnabledItems(Qt::CheckState state) {
    // Disabled lines (expanders that cannot be updated) keep their state.
    for (int i = 0; i < CLBexp->count(); ++i) {
        QListWidgetItem* line = CLBexp->item(i);
        // setCheckState called from code also works on a disabled line, so the flag has to be
        // tested here.
        if (line->flags() & Qt::ItemIsEnabled) line->setCheckState(state);
    }
}

void TISP_EXP::BallClick() { SetEnabledItems(Qt::Checked); }
void TISP_EXP::BnoneClick() { SetEnabledItems(Qt::Unchecked); }

bool RunExpandersDialog(QWidget* parent, const std::string& caption, std::vector<CheckItem>& items) {
    TISP_EXP d(parent);
    d.setWindowTitle(dialog::Text(caption));
    d.Fill(items);
    dialog::CentreOn(&d, parent);
    // On Cancel the ticks are dropped and the caller's items stay as they were.
    if (d.exec() != QDialog::Accepted) return false;
    d.Read(items);
    return true;
}

}  // namespace isp
