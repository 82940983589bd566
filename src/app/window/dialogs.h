#pragma once
#include <string>
#include <vector>

#include "core/host.h"

class QWidget;

namespace isp {

class PortDialogModel;

// The program's secondary windows as the window host uses them. Each call
// builds its dialog, shows it modally over `parent` (nullptr: no owner) and
// returns what the user decided; the content and the logic come from the
// caller, the dialog only shows and forwards.

// The port settings dialog (TISP_RS) over `model`: true on OK with a usable
// port checked. The model must have been shown (FormShow) by the caller.
bool RunPortDialogModal(QWidget* parent, PortDialogModel& model);

// The choose-hardware dialog (TISP_CH) when `info` is not empty, else the
// address dialog (TISP_ADR): shown again and again until OK with an item
// selected (true, its number in `number`) or until cancelled (false).
bool RunChooseDialog(QWidget* parent, const std::string& caption, const std::string& info,
                     const std::vector<ChoiceItem>& items, int preselect, int& number);

// The expanders check list (TISP_EXP): true on OK, with the ticks written back
// into `items`; on cancel `items` stay as they were.
bool RunExpandersDialog(QWidget* parent, const std::string& caption, std::vector<CheckItem>& items);

// The information window (TISP_INFO) with `text`, sized to it, modal.
void RunInfoWindow(QWidget* parent, const std::string& text);

}  // namespace isp
