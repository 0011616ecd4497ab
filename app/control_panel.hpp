// SPDX-License-Identifier: GPL-3.0-or-later
// The control panel: the program's fixed-size dark window. The user chooses what to work on (a
// game window, the whole screen, a window picked with the mouse, or the demo engine on
// synthetic frames), switches it on and off (START/STOP, F9, the tray icon's toggle) and
// watches its figures live; the panel also shows the configuration and a list of keys, starts
// the two companion programs and opens About windows. The real pipeline runs as a qex child
// program that QexSupervisor watches over; its failures show in the status card.
//
// Thread contract: everything here runs on the GUI thread. The tray reaches toggle_active and
// close() only by posting them to this thread. What runs is a PipelineRun: the real pipeline (its
// figures come from qex's status stream) or the demonstration engine (whose worker writes them
// one whole value at a time). The cards of figures are in panel_cards.hpp.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <QTimer>
#include <QWidget>

#include "app/companion_programs.hpp"
#include "app/demo_engine.hpp"
#include "app/game_target.hpp"
#include "app/launch_config.hpp"
#include "app/panel_cards.hpp"
#include "app/pipeline_run.hpp"
#include "app/qex_supervisor.hpp"
#include "app/settings_dialog.hpp"
#include "pipeline/run_settings.hpp"

class QComboBox;
class QFrame;
class QLabel;
class QPushButton;

namespace qex {

// Failed: the real pipeline could not start or ended by itself with an error; START again.
enum class PanelLook { Inactive, Loading, Active, Failed };

using WindowLister = std::function<std::vector<TopLevelWindow>()>;

// What the panel is built with besides the configuration; the defaults are the program's own.
struct PanelOptions {
    EngineSetup engine;
    ProgramStarter start_program = start_in_new_console;
    // The real pipeline's program; empty: qex in the base directory.
    std::filesystem::path qex_program;
    std::ostream* console = nullptr;  // the child's output lines; null: standard output
    std::ostream* errors = nullptr;   // its error lines; null: standard error
    WindowLister list_windows = list_top_level_windows;
    // The choice shown at start; unset: the one remembered from the last run, else the whole
    // screen.
    std::optional<GameTarget> initial_target;
    // Where the last choice is remembered; empty: panel.ini in the settings directory.
    std::filesystem::path memory_file;
    // How the Settings dialog checks a hotkey against the desktop's grabs.
    HotkeyProbe probe_hotkey = probe_hotkey_with_the_desktop;
};

class ControlPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int WIDTH = 480;
    static constexpr int HEIGHT = 720;
    static constexpr int FIRST_REFRESH_MS = 100;
    static constexpr int REFRESH_MS = 500;
    static constexpr int READINESS_POLL_MS = 200;

    ControlPanel(PipelineLevel level, const LaunchConfig& config, PanelOptions options = {},
                 QWidget* parent = nullptr);
    ~ControlPanel() override;

    // Shows the window centred on the screen and asks for a dark title bar.
    void show_panel();

    const PanelState& state() const { return _state; }
    PanelLook look() const { return _look; }
    DemoPipeline& pipeline() { return _pipeline; }
    QexSupervisor& real_pipeline() { return *_qex; }
    PipelineLevel level() const { return _level; }

    // The choices of the game list, in order: demo, whole screen, pick with the mouse, then
    // the open windows.
    const std::vector<GameTarget>& targets() const { return _targets; }
    const GameTarget& current_target() const;
    // Chooses the entry at `index` of targets() (ignored while switched on).
    void choose_target(int index);
    // Lists the open windows anew, keeping the choice when its window is still there.
    void refresh_targets();
    // The arguments qex gets for the current choice: the capture's aim and the profile.
    std::vector<std::string> qex_arguments() const;
    // The profile of the current choice: the game's application class, else "default".
    std::string profile_name() const;
    // The settings of that profile (a game without a profile of its own has the default
    // profile's); warnings about the file go to the console.
    RunSettings current_settings() const;
    // Opens the Settings dialog for the current profile; saving writes the profile file.
    SettingsDialog* open_settings();

public slots:
    // The one on/off action.
    void toggle_active();
    void open_about();
    // F10 and F11: the running pipeline's HUD on or off, and a screenshot of what it shows
    // (the panel then says where it went). Nothing while no real pipeline runs.
    void toggle_hud();
    void take_screenshot();

signals:
    void look_changed(qex::PanelLook look);
    // After every refresh of the figures.
    void refreshed();
    // The window has closed; the event loop should end.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _build(const LaunchConfig& config);
    QWidget* _build_title_bar();
    QWidget* _build_content();
    QWidget* _build_footer(const LaunchConfig& config);
    QFrame* _build_status_card();
    QFrame* _build_game_card();
    QWidget* _build_button_row();

    void _set_look(PanelLook look);
    void _on_run_ended(bool failed);
    void _restore_after_run();
    // The run failed by itself and says so only when asked (the demo engine's worker, its model
    // refused): FAILED with its line. True when it had.
    bool _run_failed();
    void _show_detail(const std::string& text, const char* color);
    void _remember_target() const;
    std::optional<GameTarget> _remembered_target() const;
    void _fill_game_choice();
    void _poll_readiness();
    void _refresh();

    PipelineLevel _level;
    PanelState _state;
    PanelLook _look = PanelLook::Inactive;
    ProgramStarter _start_program;
    DemoPipeline _pipeline;
    std::unique_ptr<QexSupervisor> _qex;
    std::unique_ptr<RealRun> _real_run;  // over _qex
    DemoRun _demo_run{_pipeline};
    PipelineRun* _run = &_demo_run;  // the run switched on last
    WindowLister _list_windows;
    std::filesystem::path _memory_file;
    std::vector<GameTarget> _targets;
    std::ostream* _console;
    std::ostream* _errors;
    HotkeyProbe _probe_hotkey;
    int _target_index = 1;
    bool _minimised_for_run = false;  // minimised when the run started, shown again at its end

    QTimer _refresh_timer;
    QTimer _poll_timer;

    QFrame* _status_card = nullptr;
    QLabel* _status_dot = nullptr;
    QLabel* _status_text = nullptr;
    QLabel* _status_detail = nullptr;
    QComboBox* _game_choice = nullptr;
    QPushButton* _toggle_button = nullptr;
    FigureCards _cards;
};

// "{value:.{decimals}f}", rounded to nearest with ties to even.
std::string format_fixed(double value, int decimals);

}  // namespace qex
