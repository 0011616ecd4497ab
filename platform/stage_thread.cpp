// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/stage_thread.hpp"

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "platform/thread_name.hpp"

namespace qex {

// Runs a body on its own thread; the owner stops it, waits for it and queries it through this
// shared block. The thread records its outcome here in a fixed order: the failure, then `ended`,
// then the wake-up for join_within(), and last the failure callback. The mutex guards all but the
// atomic stop flag.
struct StageThread::Shared {
    std::atomic<bool> stop{false};
    mutable std::mutex lock;
    std::condition_variable ended_changed;
    bool started = false;
    bool ended = false;
    std::exception_ptr failure;
    std::string failure_text;
};

namespace {

std::string text_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// This first block lets the queries and request_stop() work before any start().
StageThread::StageThread(std::string name) : _name(std::move(name)), _shared(std::make_shared<Shared>()) {}

// stop() leaves the thread joined or detached; destroying a joinable std::thread would terminate
// the process.
StageThread::~StageThread() { stop(DEFAULT_STOP_WAIT); }

void StageThread::on_failure(std::function<void()> callback) { _on_failure = std::move(callback); }

void StageThread::start(Body body) {
    if (running()) throw std::logic_error("the " + _name + " thread is still running");
    if (_thread.joinable()) _thread.join();  // an earlier thread that has ended
    // A new block per run: a detached earlier thread may still be in its callback and keeps using
    // its own.
    auto shared = std::make_shared<Shared>();
    shared->started = true;
    _shared = shared;
    // Captures copies, never `this`, so a detached thread can outlive the StageThread.
    _thread = std::thread([shared, body = std::move(body), name = _name, on_failure = _on_failure] {
        set_current_thread_name(name);
        std::exception_ptr failure;
        try {
            body(shared->stop);
        } catch (...) {
            // A run cancelled by a stop is how the stop ends, not a failure.
            if (!shared->stop.load()) failure = std::current_exception();
        }
        if (failure) {
            const std::string text = text_of(failure);
            std::cerr << "Exception in thread " << name << ": " << text << std::endl;
            std::lock_guard lock(shared->lock);
            shared->failure = failure;
            shared->failure_text = text;
        }
        {
            // Set after the failure is stored, so whoever sees finished() can already read
            // failure().
            std::lock_guard lock(shared->lock);
            shared->ended = true;
        }
        shared->ended_changed.notify_all();
        // Runs outside the lock, so the callback can call failure(), which takes the same
        // non-recursive mutex.
        if (failure && on_failure) on_failure();
    });
}

void StageThread::request_stop() { _shared->stop = true; }

bool StageThread::join_within(double seconds) {
    if (!_thread.joinable()) return true;
    bool ended = false;
    {
        std::unique_lock lock(_shared->lock);
        // The predicate handles spurious wake-ups and a thread that ended before the wait; a
        // negative `seconds` becomes 0.
        ended = _shared->ended_changed.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                                                [&] { return _shared->ended; });
    }
    if (ended) {
        // `ended` is set before the failure callback, so this join also waits for that callback to
        // return.
        _thread.join();
        return true;
    }
    _thread.detach();  // it keeps its own handle to the shared state and ends at its next stop test
    return false;
}

bool StageThread::stop(double seconds) {
    request_stop();
    return join_within(seconds);
}

bool StageThread::running() const {
    std::lock_guard lock(_shared->lock);
    return _shared->started && !_shared->ended;
}

bool StageThread::finished() const {
    std::lock_guard lock(_shared->lock);
    return _shared->started && _shared->ended;
}

bool StageThread::stop_requested() const { return _shared->stop.load(); }

std::exception_ptr StageThread::failure() const {
    std::lock_guard lock(_shared->lock);
    return _shared->failure;
}

std::string StageThread::failure_text() const {
    std::lock_guard lock(_shared->lock);
    return _shared->failure_text;
}

}  // namespace qex
