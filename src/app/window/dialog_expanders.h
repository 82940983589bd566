#pragma once
#include <QDialog>
#include <QListWidget>
#include <QPushButton>
#include <vector>

#include "core/host.h"

namespace isp {

// The expanders check list: one line per bus expander found, each carrying its
// number and an enabled state; All and None tick or untick the enabled lines.
class TISP_EXP : public QDialog {
public:
    static constexpr int kClientWidth = 944;
    static constexpr int kClientHeight = 102;
    static constexpr int kItemHeight = 16;

    explicit TISP_EXP(QWidget* parent = nullptr);

    QListWidget* CLBexp;
    QPushButton* Ball;
    QPushButton* Bnone;
    QPushButton* Bok;
    QPushButton* Bcancel;

    void Fill(const std::vector<CheckItem>& items);
    // Writes the ticks of the list back into `items` (same order as Fill).
    void Read(std::vector<CheckItem>& items) const;

    void BallClick();
    void BnoneClick();

private:
    void SetEnabledItems(Qt::CheckState state);
};

}  // namespace isp
