#pragma once
#include <QCheckBox>
#include <QDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <string>
#include <vector>

namespace isp {

class PortDialogModel;
struct CheckOption;

// The port settings dialog: the port list of the serial port component as a
// column of radio buttons in a scrolling box, the port options, Scan, OK and
// Cancel. It renders a PortDialogModel and forwards every click to it; nothing
// about ports or options is decided here.
class TISP_RS : public QDialog {
public:
    static constexpr int kClientWidth = 280;
    static constexpr int kClientHeight = 172;

    explicit TISP_RS(PortDialogModel& model, QWidget* parent = nullptr);
    ~TISP_RS() override;

    QScrollArea* AMRS;
    QCheckBox* CBslow;
    QCheckBox* CBrst;
    QCheckBox* CBrs485;
    QCheckBox* CBdirectRS;
    QCheckBox* CBlogging;
    QCheckBox* CBnoencryption;
    QCheckBox* CBvaltrix2expanders;
    QPushButton* Bscan;
    QPushButton* Bok;
    QPushButton* Bcancel;

    // Radio `index` of the port list (0 = none); nullptr when there is none.
    QRadioButton* Radio(int index) const;
    int RadioCount() const { return static_cast<int>(radios_.size()); }

    // Shows the model's current state.
    void Sync();

private:
    void RebuildRadios();
    void Bind(QCheckBox* box, CheckOption& option);
    void SyncBox(QCheckBox* box, const CheckOption& option, const std::string& caption);

    PortDialogModel& model_;
    QWidget* radioBox_;
    std::vector<QRadioButton*> radios_;
    std::vector<std::string> shownCaptions_;
    int focusedShow_ = -1;
};

}  // namespace isp
