// The control panel: the program's fixed-size dark window. The user switches the demo engine on
// and off (START/STOP, F9, the tray icon's toggle) and watches its figures live; the panel also
// shows the configuration and a list of keys, starts the two companion programs and opens About
// windows.
//
// Thread contract: everything here runs on the GUI thread. The tray reaches toggle_active and
// close() only by posting them to this thread. The figures are read from the engine, whose
// worker writes them one whole value at a time.
#pragma once

#include <string>

#include <QTimer>
#include <QWidget>

#include "app/companion_programs.hpp"
#include "app/demo_engine.hpp"
#include "app/launch_config.hpp"

class QFrame;
class QLabel;
class QPushButton;

namespace qex {

class HitRateBar;

// The panel's record of what it shows; GUI thread only. Never reset: switched off, the figures
// keep their values and only the display changes.
struct PanelState {
    bool active = false;
    std::string tier;
    double input_fps = 0.0;
    double output_fps = 0.0;
    double multiplier = 0.0;
    double psnr = 0.0;  // 0: not measured
    double ssim = 0.0;  // 0: not measured
    double latency = 0.0;
    double hit_rate = 0.0;
    double espcn_ms = 0.0;
    double rife_ms = 0.0;
    double warp_ms = 0.0;
};

enum class PanelLook { Inactive, Loading, Active };

// What the panel is built with besides the configuration; the defaults are the program's own.
struct PanelOptions {
    EngineSetup engine;
    ProgramStarter start_program = start_in_new_console;
};

class ControlPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int WIDTH = 480;
    static constexpr int HEIGHT = 720;
    static constexpr int FIRST_REFRESH_MS = 100;
    static constexpr int REFRESH_MS = 500;
    static constexpr int READINESS_POLL_MS = 200;
    // The input rate the demonstration stands for.
    static constexpr double DEMO_INPUT_FPS = 30.0;

    ControlPanel(PipelineLevel level, const LaunchConfig& config, PanelOptions options = {},
                 QWidget* parent = nullptr);
    ~ControlPanel() override;

    // Shows the window centred on the screen and asks for a dark title bar.
    void show_panel();

    const PanelState& state() const { return _state; }
    PanelLook look() const { return _look; }
    DemoPipeline& pipeline() { return _pipeline; }
    PipelineLevel level() const { return _level; }

public slots:
    // The one on/off action.
    void toggle_active();
    void open_about();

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
    QFrame* _build_rate_card();
    QFrame* _build_stats_card();
    QFrame* _build_hit_rate_card();
    QFrame* _build_key_card();
    QWidget* _build_button_row();

    void _set_look(PanelLook look);
    void _poll_readiness();
    void _refresh();
    void _show_state();
    void _show_placeholders();

    PipelineLevel _level;
    PanelState _state;
    PanelLook _look = PanelLook::Inactive;
    ProgramStarter _start_program;
    DemoPipeline _pipeline;

    QTimer _refresh_timer;
    QTimer _poll_timer;

    QFrame* _status_card = nullptr;
    QLabel* _status_dot = nullptr;
    QLabel* _status_text = nullptr;
    QPushButton* _toggle_button = nullptr;
    QLabel* _input_rate = nullptr;
    QLabel* _output_rate = nullptr;
    QLabel* _multiplier = nullptr;
    QLabel* _hit_rate_percent = nullptr;
    HitRateBar* _hit_rate_bar = nullptr;
    // ESPCN, RIFE, WARP, LATENCY, PSNR, SSIM
    QLabel* _stat_values[6] = {};
};

// "{value:.{decimals}f}", rounded to nearest with ties to even.
std::string format_fixed(double value, int decimals);

}  // namespace qex
