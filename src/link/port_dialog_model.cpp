#include "link/port_dialog_model.h"

#include "core/run_control.h"

namespace isp {

PortDialogModel::PortDialogModel(TAMRS& rs, PortOptions& options, const MainOptions& main)
    : rs_(rs), options_(options), main_(main), savedClick_(rs.OnClick) {
    rs_.OnClick = [this] {
        AMRSClick();
        Changed();
    };
    AMRSClick();
}

PortDialogModel::~PortDialogModel() { rs_.OnClick = savedClick_; }

void PortDialogModel::FormCreate() {
    ListVisible = false;
    ControlsEnabled = false;
    rs_.AMinit(0, 0, 0, true);
    rs_.CheckAvail(true);
    ListVisible = true;
    ControlsEnabled = true;
    AMRSClick();
    Changed();
}

void PortDialogModel::FormShow() {
    BscanVisible = !main_.DoNotScan;
    // The scan can take a few seconds; nothing may be clicked meanwhile.
    ListVisible = false;
    ControlsEnabled = false;
    Changed();

    int checked = rs_.CheckedIndex();
    std::string remembered = checked >= 0 ? rs_.Radios[static_cast<size_t>(checked)].caption : std::string();

    rs_.AMinit(0, 0, 0, true);
    rs_.CheckAvail(main_.DoNotScan);
    ListVisible = true;
    ControlsEnabled = true;

    // The caption includes the accelerator: when the list changed so that the
    // port got another digit, the user is asked again rather than handed a port
    // that may now sit somewhere else in the list.
    for (size_t i = 0; i < rs_.Radios.size(); ++i) {
        if (rs_.Radios[i].caption == remembered) {
            rs_.Check(static_cast<int>(i));
            break;
        }
    }
    checked = rs_.CheckedIndex();
    FocusIndex = checked >= 0 && rs_.Radios[static_cast<size_t>(checked)].enabled ? checked : -1;
    ++ShowCount;
    AMRSClick();
    Changed();
}

void PortDialogModel::AMRSClick() {
    BokEnabled = false;
    for (int32_t i = 1; i <= rs_.PortCount && static_cast<size_t>(i) < rs_.Radios.size(); ++i) {
        const PortEntry& r = rs_.Radios[static_cast<size_t>(i)];
        if (r.enabled && r.checked) BokEnabled = true;
    }
}

}  // namespace isp
