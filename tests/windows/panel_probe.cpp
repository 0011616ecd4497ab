// SPDX-License-Identifier: GPL-3.0-or-later
// The control panel of the Windows build driving real runs, for tests/windows/check_programs:
// the panel (as corvanta.exe makes it) shows its window, chooses the game window titled TITLE
// from its list of windows and STARTs qex.exe over it (through its SupervisedProcess); then its
// supervisor runs qex.exe without the overlay over the same game, reads the live figures from
// qex's status stream and stops it. qex's own lines pass through to standard output; the
// probe's lines start with "probe:". Exits 0 when every step happened within its deadline.
//   qex_panel_probe.exe TITLE
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include <QApplication>
#include <QLabel>

#include "app/control_panel.hpp"
#include "app/launch_config.hpp"

namespace {

using namespace qex;

// Runs the event loop until `done`, for at most `seconds`; the time it took, or -1.
double wait_for(const std::function<bool()>& done, double seconds) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return -1;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int fail(const std::string& why) {
    std::cout << "probe: FAILED " << why << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qex_panel_probe TITLE\n";
        return 2;
    }
    const std::string title = argv[1];
    QApplication app(argc, argv);
    PanelOptions options;
    options.initial_target = GameTarget::whole_screen();
    options.memory_file = std::filesystem::temp_directory_path() / "qex_panel_probe.ini";
    ControlPanel panel(PipelineLevel::Turbo, full_config(), options);
    panel.show_panel();
    if (wait_for([&] { return panel.isVisible(); }, 60) < 0) return fail("the panel was not shown");
    std::cout << "probe: shown " << panel.width() << "x" << panel.height() << std::endl;

    int game = -1;
    for (size_t i = 0; i < panel.targets().size(); ++i)
        if (panel.targets()[i].window.title == title) game = int(i);
    if (game < 0) return fail("no window titled '" + title + "' in the panel's list");
    panel.choose_target(game);
    std::cout << "probe: target " << target_label(panel.current_target()) << std::endl;

    // START over the game, as a user would. Wine leaves no window out of screen capture, so
    // the run's overlay over the game makes capture refuse its pictures and the run end: the
    // panel must say why in its status card and stay usable.
    panel.toggle_active();
    if (wait_for([&] { return panel.look() != PanelLook::Loading && panel.look() != PanelLook::Active; }, 240) < 0)
        return fail("the run over the game neither ended nor failed");
    auto* detail = panel.findChild<QLabel*>(QStringLiteral("status_detail"));
    const std::string reason = detail && detail->isVisible() ? detail->text().toStdString() : "";
    std::cout << "probe: START ended " << (panel.look() == PanelLook::Failed ? "failed" : "inactive")
              << "; last state " << panel.real_pipeline().state() << "; shown: " << reason << std::endl;
    if (panel.look() != PanelLook::Failed || reason.find("lies over the captured area") == std::string::npos)
        return fail("the panel did not show why the run over the game ended");

    // The panel's supervisor running qex.exe without the overlay over the same game: the run
    // comes up, its live figures arrive through the status stream, and a stop ends it with its
    // report.
    QexSupervisor& run = panel.real_pipeline();
    const std::string window = std::to_string(panel.current_target().window.id);
    if (!run.start({"--no-overlay", "--window-id", window, "--duration", "60"}))
        return fail("qex.exe could not be started: " + run.failure());
    const double ready = wait_for([&] { return run.ready() || !run.running(); }, 240);
    if (!run.ready()) return fail("the run did not come up: " + run.failure());
    std::cout << "probe: running after " << ready << " s" << std::endl;
    const double live = wait_for([&] { return run.figures().game_fps > 10 || !run.running(); }, 120);
    const RunFigures& f = run.figures();
    std::cout << "probe: figures game_fps=" << f.game_fps << " distinct_fps=" << f.distinct_fps
              << " latency_ms=" << f.latency_ms << std::endl;
    if (live < 0 || f.game_fps <= 10) return fail("no live figures of the game from the status stream");
    run.stop();  // returns once qex has ended
    if (run.running() || !run.failure().empty()) return fail("the stop did not end the run well: " + run.failure());
    std::cout << "probe: stopped" << std::endl;
    return 0;
}
