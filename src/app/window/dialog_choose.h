#pragma once
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <string>
#include <vector>

#include "core/host.h"

namespace isp {

// The choose-hardware dialog: an explanation, a drop-down list of items kept
// sorted by text (each carrying a number), OK and Cancel. Callers set the
// caption and the list every time they use it.
class TISP_CH : public QDialog {
public:
    static constexpr int kClientWidth = 488;
    static constexpr int kClientHeight = 210;

    explicit TISP_CH(QWidget* parent = nullptr);

    QLabel* STinfo;
    QComboBox* CBhardware;
    QPushButton* Bok;
    QPushButton* Bcancel;

    // Fills the list (sorted by text) and preselects the item numbered
    // `preselect` (none when no item carries it).
    void Fill(const std::vector<ChoiceItem>& items, int preselect);
    // The number of the selected item; false when none is selected.
    bool Selected(int& number) const;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

// The address dialog: a drop-down list in the caller's order (each item
// carrying a number), OK and Cancel.
class TISP_ADR : public QDialog {
public:
    static constexpr int kClientWidth = 256;
    static constexpr int kClientHeight = 174;

    explicit TISP_ADR(QWidget* parent = nullptr);

    QComboBox* CBadr;
    QPushButton* Bok;
    QPushButton* Bcancel;

    void Fill(const std::vector<ChoiceItem>& items, int preselect);
    bool Selected(int& number) const;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace isp
