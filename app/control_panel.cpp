// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/control_panel.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include <QAbstractItemView>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QSettings>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/about_window.hpp"
#include "app/hit_rate_bar.hpp"
#include "app/native_window_of.hpp"
#include "app/theme.hpp"
#include "core/base_dir.hpp"
#include "platform/process.hpp"
#include "platform/user_dirs.hpp"
#include "platform/window_theme.hpp"

namespace qex {

namespace {

// Floor division, as the window's placement asks for it.
int floor_half(int value) {
    // Plain integer division rounds towards zero, so negative values need their own branch: 5
    // gives 2, -4 gives -(5 / 2) = -2, and -5 gives -(6 / 2) = -3. Negative values arise when the
    // screen is smaller than the panel.
    return value >= 0 ? value / 2 : -((-value + 1) / 2);
}

}  // namespace

using namespace panel;

// The buffer holds 63 characters and the terminator; snprintf cuts longer output there instead of
// writing past the end.
std::string format_fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// The order in the body matters: the supervisor comes before the run built over it, the tier
// before the widgets that print it, the widgets before the target list that fills the combo box,
// and the list before the initial choice is looked up in it. Options with an empty path or a null
// stream are replaced by the defaults in the initialiser list.
ControlPanel::ControlPanel(PipelineLevel level, const LaunchConfig& config, PanelOptions options,
                           QWidget* parent)
    : QWidget(parent),
      _level(level),
      _start_program(std::move(options.start_program)),
      _pipeline(std::move(options.engine)),
      _list_windows(std::move(options.list_windows)),
      _memory_file(options.memory_file.empty() ? settings_directory() / "panel.ini" : options.memory_file),
      _console(options.console ? options.console : &std::cout),
      _errors(options.errors ? options.errors : &std::cerr),
      _probe_hotkey(std::move(options.probe_hotkey)) {
    setObjectName(QStringLiteral("control_panel"));
    setWindowTitle(QStringLiteral("CORVANTA"));
    setFixedSize(WIDTH, HEIGHT);
    // A fixed-size window: title, minimise and close, no maximise.
    if (parent == nullptr)
        setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                       Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    fill_background(this, THEME.bg_deep);

    _qex = std::make_unique<QexSupervisor>(
        options.qex_program.empty() ? base_directory() / program_file_name("qex") : options.qex_program,
        *_console, *_errors);
    // Holds on to the supervisor, which must therefore outlive it: `_qex` is declared before
    // `_real_run` in the class, so it is destroyed after it.
    _real_run = std::make_unique<RealRun>(*_qex);
    // Reports the end of a real run. Ends that follow from the panel's own stop come through here
    // too and are dropped in _on_run_ended, because the active flag is already off by then.
    _real_run->on_ended([this](bool failed) { _on_run_ended(failed); });
    // Uses the detail line under the status text, in the success or error colour. The message
    // stays until another one replaces it or the look changes to something other than Failed.
    connect(_qex.get(), &QexSupervisor::screenshot_saved, this, [this](const QString& path, bool saved) {
        _show_detail((saved ? "Screenshot saved: " : "Screenshot not saved: ") + path.toStdString(),
                     saved ? THEME.success : THEME.error);
    });

    // Must be set before _build, since the badge in the title bar takes its text from here.
    _state.tier = config.name;
    _build(config);
    refresh_targets();
    // An explicit initial target wins over the remembered one. If neither is there, or no entry
    // matches, the choice stays where refresh_targets put it, on the whole screen.
    const std::optional<GameTarget> initial = options.initial_target ? options.initial_target : _remembered_target();
    if (initial) {
        for (size_t i = 0; i < _targets.size(); ++i) {
            const GameTarget& t = _targets[i];
            // The memory file holds no window id, so a window is recognised by its application
            // class. With two open windows of the same class the first in the list is taken. For
            // the other kinds the kind alone decides.
            const bool same = t.kind == initial->kind &&
                              (t.kind != GameTarget::Kind::Window || t.window.app_class == initial->window.app_class);
            if (same) {
                // Goes through the normal choice, so a match is also written to the memory file
                // again. Without a match nothing is written, and the remembered game survives a
                // start at which its window was not open.
                choose_target(int(i));
                break;
            }
        }
    }

    // Window shortcuts: they act while the panel has the keyboard focus, also while the
    // toggle button is disabled.
    auto* f9 = new QShortcut(QKeySequence(Qt::Key_F9), this);
    f9->setContext(Qt::WindowShortcut);
    connect(f9, &QShortcut::activated, this, &ControlPanel::toggle_active);
    auto* f10 = new QShortcut(QKeySequence(Qt::Key_F10), this);
    f10->setContext(Qt::WindowShortcut);
    connect(f10, &QShortcut::activated, this, &ControlPanel::toggle_hud);
    auto* f11 = new QShortcut(QKeySequence(Qt::Key_F11), this);
    f11->setContext(Qt::WindowShortcut);
    connect(f11, &QShortcut::activated, this, &ControlPanel::take_screenshot);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, &QWidget::close);

    // Both timers are single-shot and are started again by their handlers, so the interval counts
    // from the end of one pass and slow passes cannot pile up. A handler that returns without
    // starting its timer ends the cycle.
    _poll_timer.setSingleShot(true);
    connect(&_poll_timer, &QTimer::timeout, this, &ControlPanel::_poll_readiness);
    _refresh_timer.setSingleShot(true);
    connect(&_refresh_timer, &QTimer::timeout, this, &ControlPanel::_refresh);
    _refresh_timer.start(FIRST_REFRESH_MS);
}

ControlPanel::~ControlPanel() = default;

// Centres on the primary screen's full geometry, whose origin need not be 0,0. On a 1920 x 1080
// screen at the origin the panel lands at x = (1920 - 480) / 2 = 720 and y = (1080 - 720) / 2 =
// 180.
void ControlPanel::show_panel() {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    move(screen.x() + floor_half(screen.width() - WIDTH),
         screen.y() + floor_half(screen.height() - HEIGHT));
    show();
    // Lets the events caused by show() be handled before the native window is used for the title
    // bar.
    QCoreApplication::processEvents();
    set_dark_title_bar(native_window_of(this));
}

// Stacks title bar, content and footer with separators between them. Only the content has a
// stretch factor, so it gets the height that the fixed 50 and 32 pixels of the bars and the
// separators leave over.
void ControlPanel::_build(const LaunchConfig& config) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_build_title_bar());
    layout->addWidget(make_separator(this));
    layout->addWidget(_build_content(), 1);
    layout->addWidget(make_separator(this));
    layout->addWidget(_build_footer(config));
}

QWidget* ControlPanel::_build_title_bar() {
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("title_bar"));
    bar->setFixedHeight(50);
    fill_background(bar, THEME.bg_deepest);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(0);
    auto* brand = make_label(QStringLiteral("CORVANTA"), make_font("Segoe UI Semibold", 16),
                             THEME.gold_main, bar);
    brand->setObjectName(QStringLiteral("brand"));
    row->addWidget(brand);
    row->addSpacing(10);
    // The spaces around the tier are part of the text and widen the badge beyond its padding.
    auto* badge = make_label(QStringLiteral(" %1 ").arg(qs(_state.tier)), make_font(THEME.font_badge),
                             THEME.bg_deep, bar, THEME.gold_main, "1px 6px");
    badge->setObjectName(QStringLiteral("level_badge"));
    row->addWidget(badge, 0, Qt::AlignVCenter);
    row->addStretch(1);
    auto* version = make_label(QStringLiteral("v%1").arg(VERSION), make_font(THEME.font_small),
                               THEME.text_muted, bar);
    version->setObjectName(QStringLiteral("version"));
    row->addWidget(version);
    return bar;
}

// Lays the cards out in one column. The window cannot grow, so a card added here takes its height
// from the stretch at the end, and once that is used up the cards get squeezed.
QWidget* ControlPanel::_build_content() {
    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("content"));
    fill_background(content, THEME.bg_deep);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 16, 24, 16);
    column->setSpacing(0);
    column->addWidget(_build_status_card());
    column->addSpacing(12);
    column->addWidget(_build_game_card());
    column->addSpacing(12);
    column->addWidget(_cards.build_rate_card(this));
    column->addSpacing(12);
    column->addWidget(_cards.build_stats_card(this));
    column->addSpacing(12);
    column->addWidget(_cards.build_hit_rate_card(this));
    column->addSpacing(12);
    column->addWidget(build_key_card(this));
    column->addSpacing(12);
    column->addWidget(_build_button_row());
    column->addSpacing(8);
    column->addStretch(1);
    return content;
}

// Creates the widgets that _set_look and _show_detail write to. They are null until this has run,
// so no look may be set earlier.
QFrame* ControlPanel::_build_status_card() {
    _status_card = make_card("status_card", this);
    auto* card_column = new QVBoxLayout(_status_card);
    card_column->setContentsMargins(20, 16, 20, 16);
    card_column->setSpacing(4);
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    card_column->addLayout(row);
    _status_dot = make_label(QString(QChar(0x25CF)), make_font("Segoe UI", 14), THEME.error,
                             _status_card);
    _status_dot->setObjectName(QStringLiteral("status_dot"));
    row->addWidget(_status_dot);
    row->addSpacing(8);
    _status_text = make_label(QString(), make_font(THEME.font_heading), THEME.text_secondary,
                              _status_card);
    _status_text->setObjectName(QStringLiteral("status_text"));
    row->addWidget(_status_text);
    row->addStretch(1);
    _toggle_button = new QPushButton(_status_card);
    _toggle_button->setObjectName(QStringLiteral("toggle_button"));
    _toggle_button->setFlat(true);
    _toggle_button->setFont(make_font(THEME.font_heading));
    _toggle_button->setCursor(Qt::PointingHandCursor);
    // Without focus the button does not react to the space bar, and a click on it does not move
    // the keyboard focus.
    _toggle_button->setFocusPolicy(Qt::NoFocus);
    connect(_toggle_button, &QPushButton::clicked, this, &ControlPanel::toggle_active);
    row->addWidget(_toggle_button);
    // Why a run failed, under the status line; hidden while there is nothing to say.
    _status_detail = make_label(QString(), make_font(THEME.font_small), THEME.error, _status_card);
    _status_detail->setObjectName(QStringLiteral("status_detail"));
    // The window's width is fixed, so a long failure text has to wrap onto further lines.
    _status_detail->setWordWrap(true);
    _status_detail->hide();
    card_column->addWidget(_status_detail);
    // Has to come last: it styles the dot, the text, the card and the button, and gives the button
    // its first caption.
    _set_look(PanelLook::Inactive);
    return _status_card;
}

// Builds the row with the game list. The list is still empty here; refresh_targets fills it once
// the widgets exist.
QFrame* ControlPanel::_build_game_card() {
    auto* card = make_card("game_card", this);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(8);
    row->addWidget(make_label(QStringLiteral("GAME"), make_font(THEME.font_badge), THEME.text_muted, card));
    _game_choice = new QComboBox(card);
    _game_choice->setObjectName(QStringLiteral("game_choice"));
    _game_choice->setFont(make_font(THEME.font_small));
    _game_choice->setFocusPolicy(Qt::NoFocus);
    _game_choice->setStyleSheet(
        QStringLiteral("QComboBox { color: %1; background-color: %2; border: 1px solid %3; padding: 3px 8px; }"
                       " QComboBox QAbstractItemView { color: %1; background-color: %2;"
                       " selection-background-color: %4; selection-color: %5; }")
            .arg(THEME.text_primary, THEME.bg_elevated, THEME.stroke, THEME.gold_dark, THEME.gold_bright));
    // The list opens in a window of its own, which takes the theme from its view.
    _game_choice->view()->setStyleSheet(
        QStringLiteral("QAbstractItemView { color: %1; background-color: %2; border: 1px solid %3;"
                       " selection-background-color: %4; selection-color: %5; }")
            .arg(THEME.text_primary, THEME.bg_elevated, THEME.stroke, THEME.gold_dark, THEME.gold_bright));
    _game_choice->view()->window()->setStyleSheet(QStringLiteral("background-color: %1;").arg(THEME.bg_elevated));
    // `activated` fires only when the user picks an entry, not on setCurrentIndex. That lets
    // choose_target and _fill_game_choice set the index without calling themselves back.
    connect(_game_choice, QOverload<int>::of(&QComboBox::activated), this, &ControlPanel::choose_target);
    row->addWidget(_game_choice, 1);
    auto* refresh = new QPushButton(QStringLiteral("Refresh"), card);
    refresh->setObjectName(QStringLiteral("refresh_games_button"));
    refresh->setFlat(true);
    refresh->setFont(make_font(THEME.font_small));
    refresh->setCursor(Qt::PointingHandCursor);
    refresh->setFocusPolicy(Qt::NoFocus);
    refresh->setStyleSheet(button_style(THEME.text_secondary, THEME.bg_elevated, THEME.bg_hover, "3px 10px"));
    connect(refresh, &QPushButton::clicked, this, &ControlPanel::refresh_targets);
    row->addWidget(refresh);
    return card;
}

// Needs a filled list and an index inside it. refresh_targets provides both from the constructor
// on, and choose_target refuses indices out of range. The reference points into `_targets` and is
// invalid once the list is rebuilt.
const GameTarget& ControlPanel::current_target() const {
    return _targets[size_t(_target_index)];
}

void ControlPanel::refresh_targets() {
    // A copy, because the next line replaces the vector that current_target() refers into. On the
    // first call the list is empty and the whole screen stands in as the previous choice.
    const GameTarget previous = _targets.empty() ? GameTarget::whole_screen() : current_target();
    // The order of these three is relied on below: the numeric value of a kind other than Window
    // serves as its index, and the open windows start at index 3.
    _targets = {GameTarget::demo(), GameTarget::whole_screen(), GameTarget::pick_with_mouse()};
    // Without a window lister the list consists of the three fixed entries.
    for (const TopLevelWindow& window : _list_windows ? _list_windows() : std::vector<TopLevelWindow>{}) {
        // Our own windows are nothing to work on.
        if (window.app_class == "corvanta" || window.title == "QEX v4") continue;
        _targets.push_back(GameTarget::of_window(window));
    }
    // A window starts out at the fallback, index 1, the whole screen. If the chosen window was at
    // index 4 and is now listed at index 3, the loop moves the choice to 3; if it has closed, the
    // choice stays at 1.
    _target_index = int(previous.kind == GameTarget::Kind::Window ? 1 : int(previous.kind));
    if (previous.kind == GameTarget::Kind::Window) {
        // Compares window ids, not classes, so that the choice stays with the same window when a
        // game has several.
        for (size_t i = 3; i < _targets.size(); ++i)
            if (_targets[i].window.id == previous.window.id) _target_index = int(i);
    }
    // Redraws the box from the list. The memory file is left alone, so losing a window here does
    // not overwrite the remembered choice.
    _fill_game_choice();
}

// Entries are added in the order of `_targets`, so a position in the box is also an index into the
// list. Clearing and adding move the box's own selection, which is why the index is set at the
// end.
void ControlPanel::_fill_game_choice() {
    _game_choice->clear();
    for (const GameTarget& target : _targets) _game_choice->addItem(qs(target_label(target)));
    _game_choice->setCurrentIndex(_target_index);
}

void ControlPanel::choose_target(int index) {
    if (_state.active || index < 0 || size_t(index) >= _targets.size()) {
        // The box may already show the entry the user picked, so a refused choice has to be put
        // back to the one in force. With five targets, -1 and 5 are refused.
        _game_choice->setCurrentIndex(_target_index);
        return;
    }
    _target_index = index;
    _game_choice->setCurrentIndex(index);
    _remember_target();
}

// The profile pair goes behind the arguments of the target. For the whole screen, for instance,
// the list ends in --profile default.
std::vector<std::string> ControlPanel::qex_arguments() const {
    std::vector<std::string> args = target_arguments(current_target());
    args.push_back("--profile");
    args.push_back(profile_name());
    return args;
}

// Only an open window has an application class to derive a name from. The demo, the whole screen
// and the mouse pick share "default".
std::string ControlPanel::profile_name() const {
    const GameTarget& target = current_target();
    return target.kind == GameTarget::Kind::Window ? profile_name_for(target.window.app_class) : "default";
}

// Reads the profile anew on each call, so settings saved in the dialog count from the next call
// on. Its warnings are printed again each time as well.
RunSettings ControlPanel::current_settings() const {
    const LoadedSettings loaded = load_profile(profile_name());
    for (const std::string& warning : loaded.warnings) *_console << warning << std::endl;
    return loaded.settings;
}

// Returns while the dialog is still open. The pointer is good only until the dialog closes, since
// it then deletes itself.
SettingsDialog* ControlPanel::open_settings() {
    const std::string profile = profile_name();
    // Hotkeys the running pipeline holds would read as taken: only duplicates are checked then.
    auto* dialog = new SettingsDialog(current_settings(), profile, _state.active ? HotkeyProbe{} : _probe_hotkey, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // `profile` is captured by value: the settings go to the profile the dialog was opened for,
    // even if another game is chosen in the meantime.
    connect(dialog, &QDialog::accepted, this, [this, dialog, profile] {
        const std::filesystem::path file = profile_file(profile);
        // A failed write ends in a line on the error stream, so the exception does not travel out
        // through Qt's signal call.
        try {
            save_settings_file(file, dialog->settings());
            *_console << "[CORVANTA] Settings saved: " << file.string() << std::endl;
        } catch (const std::exception& e) {
            *_errors << "[CORVANTA] Settings not saved: " << e.what() << std::endl;
        }
    });
    dialog->open();
    return dialog;
}

// Stores the kind, the class and the title. The window id is left out, so the choice is found
// again by class at the next start.
void ControlPanel::_remember_target() const {
    // The error is dropped on purpose: failing to remember the choice must not stop the user from
    // making it.
    std::error_code ignored;
    std::filesystem::create_directories(_memory_file.parent_path(), ignored);
    // QSettings writes the file whole and renames it into place.
    QSettings memory(QString::fromStdString(_memory_file.string()), QSettings::IniFormat);
    const GameTarget& target = current_target();
    memory.setValue(QStringLiteral("last/game"), qs(target_kind_word(target.kind)));
    memory.setValue(QStringLiteral("last/class"), qs(target.window.app_class));
    memory.setValue(QStringLiteral("last/title"), qs(target.window.title));
    // Writes now instead of waiting for Qt to do it later.
    memory.sync();
}

// Gives back a description, not an entry of the list: the window id is not filled in, so the
// constructor looks for a listed target that matches. Without a memory file there is nothing to
// remember.
std::optional<GameTarget> ControlPanel::_remembered_target() const {
    if (!std::filesystem::exists(_memory_file)) return std::nullopt;
    QSettings memory(QString::fromStdString(_memory_file.string()), QSettings::IniFormat);
    GameTarget target;
    target.kind = target_kind_of(memory.value(QStringLiteral("last/game")).toString().toStdString());
    target.window.app_class = memory.value(QStringLiteral("last/class")).toString().toStdString();
    target.window.title = memory.value(QStringLiteral("last/title")).toString().toStdString();
    return target;
}

QWidget* ControlPanel::_build_button_row() {
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("button_row"));
    fill_background(bar, THEME.bg_deep);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // Captures the bar and the row by reference, which is fine because it is called only inside
    // this method. The buttons belong to `bar`.
    auto add_button = [&](const char* text, const char* name) {
        auto* button = new QPushButton(QString::fromLatin1(text), bar);
        button->setObjectName(QString::fromLatin1(name));
        button->setFlat(true);
        button->setFont(make_font(THEME.font_small));
        button->setCursor(Qt::PointingHandCursor);
        button->setFocusPolicy(Qt::NoFocus);
        button->setStyleSheet(
            button_style(THEME.text_secondary, THEME.bg_elevated, THEME.bg_hover, "6px 16px"));
        row->addWidget(button, 1);  // the four share the row's width: even gaps, edges in line with the cards
        return button;
    };
    connect(add_button("Settings", "settings_button"), &QPushButton::clicked, this, &ControlPanel::open_settings);
    // The launch is put together at each press, so the base directory is looked up at that moment.
    // With an empty starter the press does nothing.
    connect(add_button("Benchmark", "benchmark_button"), &QPushButton::clicked, this,
            [this] { if (_start_program) _start_program(benchmark_launch()); });
    connect(add_button("Run Tests", "run_tests_button"), &QPushButton::clicked, this,
            [this] { if (_start_program) _start_program(test_suite_launch()); });
    connect(add_button("About", "about_button"), &QPushButton::clicked, this,
            &ControlPanel::open_about);
    return bar;
}

QWidget* ControlPanel::_build_footer(const LaunchConfig& config) {
    auto* footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("footer"));
    footer->setFixedHeight(32);
    fill_background(footer, THEME.bg_deepest);
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(16, 8, 16, 8);
    auto* tier = make_label(QStringLiteral("TIER: %1").arg(qs(config.label)),
                            make_font(THEME.font_badge), THEME.text_muted, footer);
    tier->setObjectName(QStringLiteral("footer_tier"));
    row->addWidget(tier);
    row->addStretch(1);
    auto* product = make_label(QStringLiteral("AI FRAME GENERATION"), make_font(THEME.font_badge),
                               THEME.text_muted, footer);
    product->setObjectName(QStringLiteral("footer_product"));
    row->addWidget(product);
    return footer;
}

// The one place that changes the status card, the toggle button and `_look` together. Switching
// `_state.active` and the run itself is left to the callers.
void ControlPanel::_set_look(PanelLook look) {
    struct Look {
        const char* dot;
        const char* text;
        const char* text_color;
        const char* border;
    };
    // Indexed by the numeric value of PanelLook, so the rows must keep the enum's order: Inactive,
    // Loading, Active, Failed.
    static const Look LOOKS[4] = {
        {THEME.error, "INACTIVE", THEME.text_secondary, THEME.stroke},
        {THEME.warning, "LOADING...", THEME.warning, THEME.stroke},
        {THEME.success, "ACTIVE (DEMO)", THEME.success, THEME.success},
        {THEME.error, "FAILED", THEME.error, THEME.error},
    };
    const Look& l = LOOKS[int(look)];
    _status_dot->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(l.dot));
    // The table's text for Active is the demo's; a real run gets the plain word. `_run` must
    // already point to the run being shown.
    const bool real_active = look == PanelLook::Active && !_run->demo();
    _status_text->setText(real_active ? QStringLiteral("ACTIVE") : QString::fromLatin1(l.text));
    // A failure text must not outlive its failure, so the other looks hide the line. For Failed it
    // is left alone, and the callers fill it afterwards.
    if (look != PanelLook::Failed) _status_detail->hide();
    _status_text->setStyleSheet(
        QStringLiteral("color: %1; background: transparent;").arg(l.text_color));
    _status_card->setStyleSheet(
        QStringLiteral("QFrame#status_card { background-color: %1; border: 1px solid %2; }")
            .arg(THEME.bg_card, l.border));
    switch (look) {
    case PanelLook::Inactive:
    case PanelLook::Failed:
        _toggle_button->setText(QStringLiteral("START"));
        _toggle_button->setStyleSheet(
            button_style(THEME.bg_deep, THEME.gold_main, THEME.gold_bright, "4px 20px"));
        _toggle_button->setEnabled(true);
        break;
    case PanelLook::Loading:
        // Text and colours as they were; only disabled.
        _toggle_button->setEnabled(false);
        break;
    case PanelLook::Active:
        _toggle_button->setText(QStringLiteral("STOP"));
        _toggle_button->setStyleSheet(
            button_style(THEME.bg_deep, THEME.error, STOP_PRESSED, "4px 20px"));
        _toggle_button->setEnabled(true);
        break;
    }
    // Stored before the signal goes out, so that a slot asking look() gets the new value and finds
    // the widgets already changed.
    _look = look;
    emit look_changed(look);
}

// Switching on picks the run, shows LOADING... and starts it; ACTIVE comes later, when
// _poll_readiness finds the run ready. Switching off stops the run and resets the card at once.
void ControlPanel::toggle_active() {
    // Flipped first because the callbacks go by it: a failed start needs it on for _on_run_ended
    // to act, and a requested stop needs it off so that the reported end is ignored.
    _state.active = !_state.active;
    if (_state.active) {
        const GameTarget& target = current_target();
        // Fixed for the length of the run, so the stop and the figures go to the run that was
        // started.
        _run = target.real() ? static_cast<PipelineRun*>(_real_run.get()) : &_demo_run;
        _game_choice->setEnabled(false);
        _set_look(PanelLook::Loading);
        // Paints right away; otherwise LOADING... would appear only after start() below has
        // returned to the event loop.
        repaint();
        RunRequest request;
        // The two kinds of run need different things: a real one gets the command line, the demo
        // gets only the flow settings of the current profile.
        if (target.real()) request.qex_arguments = qex_arguments();
        else request.flow = current_settings().flow;
        // If the end callback has already dealt with the failure inside start(), the active flag
        // is off and this second call returns at once.
        if (!_run->start(request)) {
            _on_run_ended(true);
            return;
        }
        // The real run's overlay covers the screen the game is on: the panel makes way for it
        // (the tray and F9 of the taskbar's entry still reach it) and comes back at the end.
        if (!_run->demo() && isVisible() && !isMinimized()) {
            showMinimized();
            _minimised_for_run = true;
        }
        _poll_timer.start(READINESS_POLL_MS);
    } else {
        _poll_timer.stop();
        _run->stop();
        _game_choice->setEnabled(true);
        _set_look(PanelLook::Inactive);
        _restore_after_run();
    }
}

// Undoes only a minimising done by toggle_active. The flag is cleared first, so one run brings the
// panel back at most once.
void ControlPanel::_restore_after_run() {
    if (!_minimised_for_run) return;
    _minimised_for_run = false;
    showNormal();
    raise();
    activateWindow();
}

void ControlPanel::_on_run_ended(bool failed) {
    if (!_state.active) return;  // the stop the user asked for
    // The run ended by itself: qex quit by its own hotkey, or it failed.
    _state.active = false;
    _poll_timer.stop();
    _game_choice->setEnabled(true);
    _set_look(failed ? PanelLook::Failed : PanelLook::Inactive);
    // The failure is read from `_run`, which still points to the run that ended.
    if (failed) _show_detail(_run->failure(), THEME.error);
    _restore_after_run();
}

void ControlPanel::_show_detail(const std::string& text, const char* color) {
    _status_detail->setText(qs(text));
    _status_detail->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
    _status_detail->show();
}

void ControlPanel::toggle_hud() {
    // `_run` is never null, but it keeps pointing to the last run after a stop, so the active flag
    // decides whether there is anything to switch.
    if (_state.active) _run->toggle_hud();
}

void ControlPanel::take_screenshot() {
    if (_state.active) _run->take_screenshot();
}

// One step of waiting for a started run: ready shows ACTIVE and ends the polling, failed ends it
// through _run_failed, and otherwise the next look comes 200 ms later.
void ControlPanel::_poll_readiness() {
    if (!_state.active) return;
    if (_run->ready()) {
        _set_look(PanelLook::Active);
        return;
    }
    if (_run_failed()) return;
    _poll_timer.start(READINESS_POLL_MS);
}

bool ControlPanel::_run_failed() {
    if (!_state.active || !_run->failed()) return false;
    const std::string failure = _run->failure();  // before the stop lets go of the run
    // Cleared before stop(), so that an end reported by the stop is ignored in _on_run_ended and
    // does not replace the failure shown here.
    _state.active = false;
    _poll_timer.stop();
    _run->stop();
    _game_choice->setEnabled(true);
    _set_look(PanelLook::Failed);
    _show_detail(failure, THEME.error);
    return true;
}

// Runs first after 100 ms and then 500 ms after the end of the previous pass, whether or not a run
// is on. While nothing runs it keeps the placeholders on the cards.
void ControlPanel::_refresh() {
    if (_run_failed()) {  // also an error after the run had started
        _cards.show_placeholders();
        emit refreshed();
        // The early return has to start the timer as well, or the figures would stay frozen for
        // the next run.
        _refresh_timer.start(REFRESH_MS);
        return;
    }
    if (_state.active) {
        // When the run has no figures to give, the previous ones stay in `_state`.
        if (const std::optional<RunFigures> figures = _run->figures()) {
            _state.figures = *figures;
            // The floor of 1.0 prevents a division by zero while the game delivers no frames. 120
            // distinct frames over 60 game frames give 2.0; with 0 game frames the divisor is 1,
            // so 30 distinct frames give 30.0.
            _state.multiplier = figures->distinct_fps / std::max(figures->game_fps, 1.0);
            _state.psnr = 0.0;
            _state.ssim = 0.0;
        }
    }
    // An active run that is not going yet, such as one still loading, gets placeholders too, so
    // old figures from an earlier run are not shown as live.
    if (_state.active && _run->going()) _cards.show(_state);
    else _cards.show_placeholders();
    emit refreshed();
    _refresh_timer.start(REFRESH_MS);
}

void ControlPanel::open_about() {
    // The panel is the parent, so an About window still open is destroyed with it. Each press
    // makes another one; several can be open together.
    auto* about = new AboutWindow(this);
    about->open();
}

void ControlPanel::closeEvent(QCloseEvent* event) {
    // The timers stop first so that no poll or refresh touches the runs while they are being shut
    // down.
    _poll_timer.stop();
    _refresh_timer.stop();
    // Off before the stop below, so that the end of the child is not taken for a failure and does
    // not bring the closing panel back up.
    _state.active = false;
    _qex->stop();  // the overlay goes with it
    // Not waiting for a model load: a loading worker is left to finish on its own.
    _pipeline.shutdown();
    event->accept();
    // Sent last, after both pipelines have been told to stop, because a listener may end the event
    // loop on it.
    emit closed();
}

}  // namespace qex
