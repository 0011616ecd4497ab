// SPDX-License-Identifier: GPL-3.0-or-later
// StageThread: one long-running stage of the pipeline on a thread of its own (capture, worker,
// the capturer's grab loop). It owns the thread's lifetime: a name (the thread is named after
// it), a stop flag the body tests, a bounded join that lets go of a thread still busy after its
// wait, and the failure the body ended with.
//
// Failure. An exception that leaves the body is caught at the top of the thread, reported on
// standard error with the thread's name ("Exception in thread <name>: <what>"), kept as an
// exception_ptr, and the failure callback runs (on the stage's thread), so the thread that
// supervises the stage (the display loop) wakes up and ends the run. An exception after stop was
// asked for is how a stop ends (a cancelled run), not a failure.
//
// Let-go. A thread still busy when its wait is over is detached: the body must hold handles of
// its own to everything it uses (the thread's shared state, the flag and the failure included,
// is kept alive by the thread itself), and it ends at its next test of the stop flag.
//
// Thread contract: start, request_stop, join_within and stop from one owning thread; running,
// finished, failure, failure_text and stop_requested from any thread.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace qex {

class StageThread {
public:
    using Body = std::function<void(const std::atomic<bool>& stop)>;

    explicit StageThread(std::string name);
    // Stops and waits at most DEFAULT_STOP_WAIT, letting go of a thread still busy then.
    ~StageThread();
    StageThread(const StageThread&) = delete;
    StageThread& operator=(const StageThread&) = delete;

    static constexpr double DEFAULT_STOP_WAIT = 3.0;

    // Runs `on_failure` (on the stage's thread) when a body fails; set before start.
    void on_failure(std::function<void()> callback);
    // Runs `body` on a new thread. Throws std::logic_error while an earlier thread still runs
    // (one that ended is joined first); the stop flag and the failure start afresh.
    void start(Body body);
    // Sets the stop flag; the body ends at its next test of it.
    void request_stop();
    // Waits up to `seconds` for the thread to end, then joins it, or lets it go. True when it was
    // joined or there was no thread.
    bool join_within(double seconds);
    // request_stop, then join_within.
    bool stop(double seconds = DEFAULT_STOP_WAIT);

    const std::string& name() const { return _name; }
    // A thread was started and is neither joined nor let go yet (owner's thread only).
    bool has_thread() const { return _thread.joinable(); }
    // Started and not yet ended.
    bool running() const;
    // The last thread started has ended (by itself, by a stop or by a failure).
    bool finished() const;
    bool stop_requested() const;
    // What the body failed with; empty when it did not (or has not yet).
    std::exception_ptr failure() const;
    // The failure's text ("unknown error" for an exception that is no std::exception); empty
    // without a failure.
    std::string failure_text() const;

private:
    struct Shared;

    std::string _name;
    std::function<void()> _on_failure;
    std::shared_ptr<Shared> _shared;  // of the last thread started; the thread holds it too
    std::thread _thread;
};

}  // namespace qex
