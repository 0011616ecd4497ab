// SPDX-License-Identifier: GPL-3.0-or-later
// QexSupervisor: runs the real-time pipeline as a child program (qex from the base directory)
// for the control panel and watches over it. The child's console lines are passed on to the
// panel's console as they arrive; its status stream (qex --status-fd) gives the live figures
// and tells when the run is up. A child that fails or crashes only ends its run: the panel
// stays usable and learns why from the child's "[FATAL]" line, its last error line or its exit
// status.
//
// Why a child program rather than the pipeline in the panel's process: the pipeline's display
// loop owns the thread that runs it (its window, HUD, pacing and hotkeys, exactly as qex has
// them), and a fault in capture, inference or the window system then ends the child, never the
// panel; stopping is a signal the pipeline already handles like Ctrl+C.
//
// Thread contract: GUI thread only (notifiers and timers of its event loop).
#pragma once

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QTimer>

#include "pipeline/status_stream.hpp"
#include "platform/supervised_process.hpp"

namespace qex {

class ReadableNotifier;

class QexSupervisor : public QObject {
    Q_OBJECT
public:
    // The descriptor number under which the child writes its status stream (on Linux; on
    // Windows the child is given its inherited handle's value instead).
    static constexpr int CHILD_STATUS_FD = 3;
    static constexpr int EXIT_POLL_MS = 100;
    // An orderly stop (interrupt) may take this long before the child is killed.
    static constexpr double STOP_WAIT_SECONDS = 8.0;

    // `program`: the qex executable (absolute). Console lines go to `console` and `errors`.
    QexSupervisor(std::filesystem::path program, std::ostream& console, std::ostream& errors,
                  QObject* parent = nullptr);
    ~QexSupervisor() override;  // stops a child that still runs

    // Starts qex with `args` (plus the status stream). False, with failure() saying why, when
    // it could not be started; a run already going on is stopped first.
    bool start(const std::vector<std::string>& args);
    // Interrupts the child, waits for its end for at most STOP_WAIT_SECONDS (passing its
    // closing lines on meanwhile), then kills it. Returns once it has ended.
    void stop();

    // A child is running (started and not yet ended).
    bool running() const { return _process != nullptr; }
    // Its status stream said "state=running": the pipeline shows frames.
    bool ready() const { return _ready; }
    const RunFigures& figures() const { return _figures; }
    // The last state word of the status stream ("loading", "capturing", "running", ...).
    const std::string& state() const { return _state; }
    // Why the last run could not start or ended badly; empty when it ended well.
    const std::string& failure() const { return _failure; }
    // The arguments of the last start, for what the panel shows and tests.
    const std::vector<std::string>& last_args() const { return _last_args; }

    // Asks the running child to show or hide its HUD, or to save a screenshot of what it
    // shows (it then prints where, see screenshot_saved). False without a running child.
    bool toggle_hud();
    bool take_screenshot();

signals:
    void became_ready();
    // The child saved a screenshot at `path`, or could not (`path` then says where it tried).
    void screenshot_saved(const QString& path, bool saved);
    // The child has ended: `failed` when it never came up, ended with a non-zero status or
    // because of a signal the supervisor did not send.
    void ended(bool failed);

private:
    void _drain();
    // Watches the child's pipes that are still open, and only those.
    void _watch();
    void _take_output(std::string& pending, std::ostream& to, bool errors);
    void _take_status();
    void _check_exit();
    void _finish(int status);

    std::filesystem::path _program;
    std::ostream& _console;
    std::ostream& _errors;
    std::unique_ptr<SupervisedProcess> _process;
    std::vector<ReadableNotifier*> _notifiers;
    QTimer _exit_timer;
    std::string _output_pending;
    std::string _error_pending;
    std::string _status_pending;
    std::string _last_fatal;
    std::string _last_error;
    std::string _state;
    std::string _failure;
    std::vector<std::string> _last_args;
    RunFigures _figures;
    bool _ready = false;
    bool _stopping = false;
};

}  // namespace qex
