// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/qex_supervisor.hpp"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <thread>

#include "app/readable_notifier.hpp"
#include "platform/control_requests.hpp"

namespace qex {

namespace {

// Strips leading spaces only, so that indented lines still match the prefixes; a line of nothing
// but spaces becomes empty.
std::string trimmed(const std::string& line) {
    const size_t first = line.find_first_not_of(' ');
    return first == std::string::npos ? "" : line.substr(first);
}

}  // namespace

QexSupervisor::QexSupervisor(std::filesystem::path program, std::ostream& console,
                             std::ostream& errors, QObject* parent)
    : QObject(parent), _program(std::move(program)), _console(console), _errors(errors) {
    _exit_timer.setInterval(EXIT_POLL_MS);
    connect(&_exit_timer, &QTimer::timeout, this, &QexSupervisor::_check_exit);
}

QexSupervisor::~QexSupervisor() {
    if (_process) {
        // No signals from a supervisor that is going away.
        blockSignals(true);
        // Blocks until the child has been reaped, which can take the whole stop wait.
        stop();
    }
}

bool QexSupervisor::start(const std::vector<std::string>& args) {
    if (_process) stop();
    _ready = false;
    _stopping = false;
    _state.clear();
    _failure.clear();
    _last_fatal.clear();
    _last_error.clear();
    _figures = {};
    _last_args = args;
    try {
        _process = std::make_unique<SupervisedProcess>(
            SupervisedProcess::Launch{_program, args, CHILD_STATUS_FD, "--status-fd"});
    } catch (const std::exception& e) {
        _failure = std::string("cannot start the pipeline: ") + e.what();
        _errors << "[CORVANTA] " << _failure << std::endl;
        return false;
    }
    _watch();
    _exit_timer.start();
    return true;
}

void QexSupervisor::_watch() {
    const std::vector<std::intptr_t> open = _process ? _process->readable_signals() : std::vector<std::intptr_t>{};
    // A pipe at its end is no longer watched (its notifier would fire without end). The
    // notifier may be the one whose signal is being handled: it goes once that is over.
    for (auto it = _notifiers.begin(); it != _notifiers.end();) {
        if (std::find(open.begin(), open.end(), (*it)->signal()) != open.end()) {
            ++it;
            continue;
        }
        (*it)->disconnect(this);
        (*it)->stop();
        (*it)->deleteLater();
        it = _notifiers.erase(it);
    }
    for (const std::intptr_t signal : open) {
        const bool watched = std::any_of(_notifiers.begin(), _notifiers.end(),
                                         [&](const ReadableNotifier* n) { return n->signal() == signal; });
        if (watched) continue;
        auto* notifier = new ReadableNotifier(signal, this);
        connect(notifier, &ReadableNotifier::activated, this, &QexSupervisor::_drain);
        _notifiers.push_back(notifier);
    }
}

void QexSupervisor::_drain() {
    if (!_process) return;
    // A slot of a signal emitted on the way may have stopped the run.
    _process->read_output(_output_pending);
    _take_output(_output_pending, _console, false);
    if (!_process) return;
    _process->read_errors(_error_pending);
    _take_output(_error_pending, _errors, true);
    if (!_process) return;
    _process->read_status(_status_pending);
    _take_status();
    if (_process) _watch();
}

void QexSupervisor::_take_output(std::string& pending, std::ostream& to, bool errors) {
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        // A line ends in "\r\n" where the child's console output is in text mode (Windows).
        const size_t end = nl > 0 && pending[nl - 1] == '\r' ? nl - 1 : nl;
        const std::string line = pending.substr(0, end);
        pending.erase(0, nl + 1);
        to << line << std::endl;
        const std::string text = trimmed(line);
        if (text.empty()) continue;
        if (text.rfind("[FATAL]", 0) == 0) _last_fatal = text;
        static const std::string SAVED = "[Screenshot] Saved ";
        static const std::string NOT_SAVED = "[Screenshot] Could not save ";
        if (text.rfind(SAVED, 0) == 0) emit screenshot_saved(QString::fromStdString(text.substr(SAVED.size())), true);
        if (text.rfind(NOT_SAVED, 0) == 0)
            emit screenshot_saved(QString::fromStdString(text.substr(NOT_SAVED.size())), false);
        if (errors) _last_error = text;
    }
}

void QexSupervisor::_take_status() {
    for (size_t nl; (nl = _status_pending.find('\n')) != std::string::npos;) {
        const auto words = parse_status_line(_status_pending.substr(0, nl));
        _status_pending.erase(0, nl + 1);
        const auto state = words.find("state");
        // A line without a state word is dropped whole, figures included.
        if (state == words.end()) continue;
        _state = state->second;
        if (_state == "running") {
            _figures = figures_of(words);
            // "running" lines keep refreshing the figures, but became_ready() is emitted once per
            // run.
            if (!_ready) {
                _ready = true;
                emit became_ready();
            }
        }
    }
}

// The notifiers report pipe activity, not the end of the process, so the timer polls for it.
void QexSupervisor::_check_exit() {
    if (!_process) return;
    if (const auto status = _process->try_wait()) _finish(*status);
}

void QexSupervisor::_finish(int status) {
    // What the child wrote before it ended is still in the pipes.
    _drain();
    if (!_output_pending.empty()) _output_pending += '\n';
    if (!_error_pending.empty()) _error_pending += '\n';
    _take_output(_output_pending, _console, false);
    _take_output(_error_pending, _errors, true);
    _exit_timer.stop();
    _process.reset();
    _watch();  // none left

    const bool asked_to_stop = _stopping;
    _stopping = false;
    // An interrupt we sent ends qex with status 0 (its report), or by the signal while it was
    // still loading; both are the stop the user asked for.
    const bool failed = !asked_to_stop && (status != 0 || !_ready);
    if (failed) {
        if (!_last_fatal.empty()) _failure = _last_fatal;
        else if (!_last_error.empty()) _failure = _last_error;
        else if (status > 128) _failure = "the pipeline ended by signal " + std::to_string(status - 128);
        else _failure = "the pipeline ended with status " + std::to_string(status);
    }
    _ready = false;
    emit ended(failed);
}

bool QexSupervisor::toggle_hud() {
    // Before "running" is reported no request is sent and the result is false.
    return _process && _ready && send_control_request(_process->pid(), ControlRequest::ToggleHud);
}

bool QexSupervisor::take_screenshot() {
    return _process && _ready && send_control_request(_process->pid(), ControlRequest::Screenshot);
}

void QexSupervisor::stop() {
    if (!_process) return;
    _stopping = true;
    _process->interrupt();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(STOP_WAIT_SECONDS);
    std::optional<int> status;
    // Tests whether there is a status, not its value, so an exit status of 0 ends the loop too.
    while (!(status = _process->try_wait())) {
        if (std::chrono::steady_clock::now() >= deadline) {
            _process->kill();
            continue;  // the kill ends it at once; the next try reaps it
        }
        _drain();  // keeps the child's pipes from filling while it prints its report
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    _finish(*status);
}

}  // namespace qex
