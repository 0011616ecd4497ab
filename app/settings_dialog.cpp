// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/settings_dialog.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "app/theme.hpp"
#include "platform/global_hotkeys.hpp"

namespace qex {

namespace {

// Builds a form from one RunSettings, reads it back through settings(), and ties the Save button
// to a check of the three hotkeys. An edited hotkey leads to _check_hotkeys(), which passes what
// the fields say to hotkey_conflicts(); that compares the combinations with one another and puts
// the remaining ones to the probe. The order toggle, stats, quit is shared by these names, both
// `combos` arrays and the `_hotkeys` fields, so a change of order has to be made in all of them.
const char* const HOTKEY_NAMES[3] = {"Toggle generation", "Live figures", "Quit"};

// Every flow backend qex runs, qex's default first; an item's data is the settings file's name.
const std::pair<FlowBackend, const char*> FLOW_ITEMS[] = {{FlowBackend::Dis, "Classical (OpenCV DIS)"},
                                                          {FlowBackend::Model, "Network (flow model)"},
                                                          {FlowBackend::Hybrid, "Hybrid (DIS refined by a network)"}};

// The arg() list fills %1 to %6 by position, and several numbers are used more than once. A new
// colour belongs at the end of the list, or the existing numbers shift to other colours.
QString field_style() {
    return QStringLiteral(
               "QComboBox, QSpinBox, QLineEdit { color: %1; background-color: %2; border: 1px solid %3;"
               " padding: 3px 6px; }"
               " QComboBox QAbstractItemView { color: %1; background-color: %2; selection-background-color: %4; }"
               " QCheckBox { color: %1; } QLabel { color: %5; }"
               // The tick drawn by the panel's colours: the style's own is faint on the dark ground.
               " QCheckBox::indicator { width: 12px; height: 12px; border: 1px solid %5; background-color: %2; }"
               " QCheckBox::indicator:checked { border: 1px solid %6; background-color: %6; }")
        .arg(THEME.text_primary, THEME.bg_elevated, THEME.stroke, THEME.gold_dark, THEME.text_secondary,
             THEME.gold_main);
}

// Disabling changes only the text colour, not the background; this is how Save shows that a
// conflict is left.
QString button_style(const char* text, const char* background) {
    return QStringLiteral("QPushButton { color: %1; background-color: %2; border: none; padding: 6px 16px; }"
                          " QPushButton:disabled { color: %3; }")
        .arg(text, background, THEME.text_muted);
}

}  // namespace

// Finds the answer by really registering the combination with an empty action. The texts returned
// are sentence endings: hotkey_conflicts() puts the name and the combination in front, as in
// "Quit: ctrl+q is taken by another program". The first matching handler wins, so the general
// std::exception one has to stay last.
std::string probe_hotkey_with_the_desktop(const std::string& combination) {
    try {
        GlobalHotkeys hotkeys;  // its own connection; the grab goes with it
        hotkeys.add(combination, [] {});
        return "";
    } catch (const HotkeysNotPresent&) {
        return "";  // no desktop to ask: nothing known against it
    } catch (const HotkeyRefused&) {
        return "is taken by another program";
    } catch (const std::invalid_argument&) {
        return "is not a key combination";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Each hotkey is compared only with those before it, so a pair is reported once, under the later
// name. With the same combination in all three, the second gets one line and the third gets two.
// The comparison is by exact text and relies on both sides being spelled alike, which
// SettingsDialog::settings() helps by trimming and lowercasing.
std::vector<std::string> hotkey_conflicts(const RunSettings& settings, const HotkeyProbe& probe) {
    const std::string combos[3] = {settings.hotkey_toggle, settings.hotkey_stats, settings.hotkey_quit};
    std::vector<std::string> conflicts;
    for (int i = 0; i < 3; ++i) {
        const std::string name = HOTKEY_NAMES[i];
        // Tested before the duplicates, so two empty fields are each reported as missing and not
        // as repeats of one another.
        if (combos[i].empty()) {
            conflicts.push_back(name + ": no combination");
            continue;
        }
        bool repeated = false;
        for (int j = 0; j < i; ++j) {
            if (combos[j] == combos[i]) {
                conflicts.push_back(name + ": " + combos[i] + " is already " + HOTKEY_NAMES[j]);
                repeated = true;
            }
        }
        // A repeated combination was already put to the probe, if there is one, at its first place
        // in the list. An empty std::function throws when called, so a null probe has to be caught
        // here.
        if (repeated || !probe) continue;
        if (const std::string why = probe(combos[i]); !why.empty()) conflicts.push_back(name + ": " + combos[i] + " " + why);
    }
    return conflicts;
}

SettingsDialog::SettingsDialog(const RunSettings& settings, const std::string& profile_name, HotkeyProbe probe,
                               QWidget* parent)
    : QDialog(parent), _probe(std::move(probe)), _base(settings) {
    // `_base` keeps a copy of the settings passed in, the starting point for what settings()
    // returns. The widgets are owned through Qt's parent chain, so the member pointers are never
    // deleted here.
    setObjectName(QStringLiteral("settings_dialog"));
    // A profile is named after the game's window class, which can be any length (one of 5000
    // characters made the dialog 32767 pixels wide, Save off the screen): shown shortened.
    const QString full_name = QString::fromStdString(profile_name);
    // The ellipsis counts towards the limit: 32 characters are shown whole, while 33 become the
    // first 31 plus the ellipsis.
    const QString shown_name = full_name.size() > MAX_SHOWN_NAME
                                   ? full_name.left(MAX_SHOWN_NAME - 1) + QChar(0x2026)  // an ellipsis
                                   : full_name;
    setWindowTitle(QStringLiteral("Settings - %1").arg(shown_name));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, theme_color(THEME.bg_deep));
    setPalette(palette);
    setAutoFillBackground(true);
    setFont(make_font(THEME.font_small));
    setStyleSheet(field_style());

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 16, 24, 16);
    auto* heading = new QLabel(QStringLiteral("PROFILE: %1").arg(shown_name), this);
    heading->setObjectName(QStringLiteral("profile_heading"));
    heading->setToolTip(full_name);
    heading->setFont(make_font(THEME.font_heading));
    heading->setStyleSheet(QStringLiteral("color: %1;").arg(THEME.gold_main));
    column->addWidget(heading);

    auto* form = new QFormLayout;
    form->setHorizontalSpacing(16);
    _multiplier = new QComboBox(this);
    for (int m : {2, 3, 4}) _multiplier->addItem(QStringLiteral("%1x").arg(m), m);
    // The items 2, 3 and 4 sit at indexes 0, 1 and 2, so 3 selects index 1. A value outside the
    // range is pulled to the nearest item, 7 to 4 for example, and settings() then returns that
    // item's value.
    _multiplier->setCurrentIndex(std::clamp(settings.multiplier, 2, 4) - 2);
    form->addRow(QStringLiteral("Multiplier"), _multiplier);
    _flow = new QComboBox(this);
    _flow->setObjectName(QStringLiteral("flow_choice"));
    for (const auto& [backend, label] : FLOW_ITEMS)
        _flow->addItem(QString::fromLatin1(label), QString::fromLatin1(flow_setting_name(backend)));
    // Selected by the item's data and not by its label, so labels can be reworded freely.
    // findData() gives -1 for a backend that is not in FLOW_ITEMS, which leaves nothing selected.
    _flow->setCurrentIndex(_flow->findData(QString::fromLatin1(flow_setting_name(settings.flow))));
    form->addRow(QStringLiteral("Flow"), _flow);
    // The frame sizes: the game's own (the default) or the fixed 960 x 540 path, for comparison.
    _frame_path = new QComboBox(this);
    _frame_path->setObjectName(QStringLiteral("frame_path_choice"));
    _frame_path->addItem(QStringLiteral("Game's own size"), QString::fromLatin1(frame_path_name(FramePath::Game)));
    _frame_path->addItem(QStringLiteral("Fixed 960x540"), QString::fromLatin1(frame_path_name(FramePath::Fixed)));
    _frame_path->setCurrentIndex(_frame_path->findData(QString::fromLatin1(frame_path_name(settings.frame_path))));
    form->addRow(QStringLiteral("Frame sizes"), _frame_path);
    _above_45 = new QCheckBox(QStringLiteral("Generate frames above 45 fps too"), this);
    _above_45->setChecked(settings.generate_above_45);
    form->addRow(QString(), _above_45);
    _cap = new QSpinBox(this);
    _cap->setRange(0, 1000);
    // Qt shows this text in place of the number when the value is the minimum, so it stands for 0
    // only as long as the range starts there.
    _cap->setSpecialValueText(QStringLiteral("no cap"));
    _cap->setSuffix(QStringLiteral(" fps"));
    // Set after the range, because a spin box limits values to its current range: with Qt's
    // default maximum of 99, a cap of 144 would turn into 99.
    _cap->setValue(settings.cap_fps);
    // Styled like the other fields, the arrows would be an empty strip; the keys and the wheel
    // step the value.
    _cap->setButtonSymbols(QAbstractSpinBox::NoButtons);
    form->addRow(QStringLiteral("Frame-rate cap"), _cap);
    _hud = new QCheckBox(QStringLiteral("Live figures (HUD) on the shown frames"), this);
    _hud->setChecked(settings.hud);
    form->addRow(QString(), _hud);
    _minimised = new QCheckBox(QStringLiteral("Start minimised to the tray"), this);
    _minimised->setChecked(settings.start_minimised);
    form->addRow(QString(), _minimised);
    const std::string combos[3] = {settings.hotkey_toggle, settings.hotkey_stats, settings.hotkey_quit};
    for (int i = 0; i < 3; ++i) {
        _hotkeys[i] = new QLineEdit(QString::fromStdString(combos[i]), this);
        _hotkeys[i]->setObjectName(QStringLiteral("hotkey_%1").arg(i));
        // As long as no conflict is shown, the check waits for the end of the edit, so a
        // half-typed combination is neither reported nor put to the probe at each key.
        connect(_hotkeys[i], &QLineEdit::editingFinished, this, &SettingsDialog::_check_hotkeys);
        // A combination named as a conflict is checked again as it is corrected, so the line
        // goes the moment it no longer holds.
        connect(_hotkeys[i], &QLineEdit::textEdited, this, [this] {
            if (!_conflicts.empty()) _check_hotkeys();
        });
        form->addRow(QString::fromLatin1(HOTKEY_NAMES[i]), _hotkeys[i]);
    }
    column->addLayout(form);

    _conflict_text = new QLabel(this);
    _conflict_text->setObjectName(QStringLiteral("hotkey_conflicts"));
    _conflict_text->setWordWrap(true);
    _conflict_text->setStyleSheet(QStringLiteral("color: %1;").arg(THEME.error));
    // Room for a line per hotkey kept whether or not there are conflicts, and the dialog at the
    // size of its content: nothing moves when a line comes or goes.
    _conflict_text->setMinimumHeight(3 * _conflict_text->fontMetrics().lineSpacing());
    _conflict_text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    column->addWidget(_conflict_text);
    column->setSizeConstraint(QLayout::SetFixedSize);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setStyleSheet(button_style(THEME.text_secondary, THEME.bg_elevated));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    _save = new QPushButton(QStringLiteral("Save"), this);
    _save->setObjectName(QStringLiteral("save_button"));
    _save->setStyleSheet(button_style(THEME.bg_deep, THEME.gold_main));
    // Neither button stores anything: they only close the dialog as accepted or rejected, and the
    // values are read through settings().
    connect(_save, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(_save);
    column->addLayout(buttons);
    // Has to come last, since it reads every field and writes to the conflict label and Save.
    // Settings that already hold a conflict thus open with Save disabled.
    _check_hotkeys();
}

// Only the hotkey fields are connected to this class's own code; the buttons call QDialog's slots.
// Disconnecting by receiver also removes the textEdited lambda, because `this` was given as its
// context.
SettingsDialog::~SettingsDialog() {
    for (QLineEdit* field : _hotkeys)
        if (field) field->disconnect(this);
}

// Starts from `_base`, so anything without a field here comes back unchanged. A flow or frame path
// name that does not parse also falls back to the value the dialog was opened with.
RunSettings SettingsDialog::settings() const {
    RunSettings s = _base;
    s.multiplier = _multiplier->currentData().toInt();
    s.flow = parse_flow_setting(_flow->currentData().toString().toStdString()).value_or(_base.flow);
    s.frame_path = parse_frame_path(_frame_path->currentData().toString().toStdString()).value_or(_base.frame_path);
    s.generate_above_45 = _above_45->isChecked();
    s.cap_fps = _cap->value();
    s.hud = _hud->isChecked();
    s.start_minimised = _minimised->isChecked();
    // Only the returned value is normalised, not the text in the field: " Ctrl+F9" is returned as
    // "ctrl+f9".
    s.hotkey_toggle = _hotkeys[0]->text().trimmed().toLower().toStdString();
    s.hotkey_stats = _hotkeys[1]->text().trimmed().toLower().toStdString();
    s.hotkey_quit = _hotkeys[2]->text().trimmed().toLower().toStdString();
    return s;
}

// Checks all three again, whichever was edited, because correcting one field can clear a conflict
// listed under another.
void SettingsDialog::_check_hotkeys() {
    _conflicts = hotkey_conflicts(settings(), _probe);
    QString text;
    for (const auto& line : _conflicts) text += QString::fromStdString(line) + QLatin1Char('\n');
    _conflict_text->setText(text.trimmed());
    _save->setEnabled(_conflicts.empty());
}

}  // namespace qex
