// SPDX-License-Identifier: GPL-3.0-or-later
// The Settings dialog: the run settings of one profile (the chosen game's, or the default) in
// the panel's dark theme. The three hotkeys are checked as they are edited: a combination that
// is no key, one used twice, or one that another program already holds (the desktop refuses
// the grab) is named in the dialog, and Save stays disabled until none is left.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QDialog>

#include "pipeline/run_settings.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace qex {

// Why `combination` cannot be a hotkey, or "" when it can. The default tries the desktop's
// grab and lets it go again.
using HotkeyProbe = std::function<std::string(const std::string& combination)>;
std::string probe_hotkey_with_the_desktop(const std::string& combination);

// The conflicts among the three hotkeys of `settings`, one line each; `probe` null: only the
// duplicates.
std::vector<std::string> hotkey_conflicts(const RunSettings& settings, const HotkeyProbe& probe);

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    // The longest profile name shown whole in the title and the heading.
    static constexpr int MAX_SHOWN_NAME = 32;

    SettingsDialog(const RunSettings& settings, const std::string& profile_name, HotkeyProbe probe,
                   QWidget* parent = nullptr);
    // The fields outlive this class's part of the dialog (QDialog deletes them), and a field
    // losing its focus then still signals: they are disconnected from it first.
    ~SettingsDialog() override;

    // What the fields say now.
    RunSettings settings() const;
    // The conflicts shown now (empty: Save is enabled).
    const std::vector<std::string>& conflicts() const { return _conflicts; }

    QComboBox* multiplier_field() const { return _multiplier; }
    QComboBox* flow_field() const { return _flow; }
    QComboBox* frame_path_field() const { return _frame_path; }
    QCheckBox* above_45_field() const { return _above_45; }
    QSpinBox* cap_field() const { return _cap; }
    QCheckBox* hud_field() const { return _hud; }
    QCheckBox* minimised_field() const { return _minimised; }
    QLineEdit* hotkey_field(int index) const { return _hotkeys[index]; }
    QPushButton* save_button() const { return _save; }

private:
    void _check_hotkeys();

    HotkeyProbe _probe;
    RunSettings _base;
    QComboBox* _multiplier = nullptr;
    QComboBox* _flow = nullptr;
    QComboBox* _frame_path = nullptr;
    QCheckBox* _above_45 = nullptr;
    QSpinBox* _cap = nullptr;
    QCheckBox* _hud = nullptr;
    QCheckBox* _minimised = nullptr;
    QLineEdit* _hotkeys[3] = {};
    QLabel* _conflict_text = nullptr;
    QPushButton* _save = nullptr;
    std::vector<std::string> _conflicts;
};

}  // namespace qex
