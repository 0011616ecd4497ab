// SPDX-License-Identifier: GPL-3.0-or-later
// PipelineRun: what the control panel switches on and off and reads figures from, behind one
// small interface: the real pipeline (qex as a child program, QexSupervisor) or the
// demonstration engine on synthetic frames (DemoPipeline). The panel's state machine (loading,
// active, failed, inactive) knows only this interface.
//
// Thread contract: GUI thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QMetaObject>

#include "core/flow_estimator.hpp"
#include "pipeline/run_figures.hpp"

namespace qex {

class DemoPipeline;
class QexSupervisor;

// What a run is started with: qex's arguments (the capture's aim and the profile) and the flow
// the profile chooses (the demonstration engine runs it itself).
struct RunRequest {
    std::vector<std::string> qex_arguments;
    FlowBackend flow = DEFAULT_FLOW_BACKEND;
};

class PipelineRun {
public:
    virtual ~PipelineRun() = default;

    // Starts a run (one still going is stopped first); false, with failure() saying why, when it
    // could not be started.
    virtual bool start(const RunRequest& request) = 0;
    // Ends the run; returns once it has ended, or (the demonstration engine still loading its
    // models) once it was told to.
    virtual void stop() = 0;
    // Frames flow: figures() are the run's own.
    virtual bool ready() const = 0;
    // The figures card shows figures (else placeholders) while this holds: a run is going on.
    virtual bool going() const = 0;
    // The current figures; nothing before ready().
    virtual std::optional<RunFigures> figures() const = 0;
    // Why the last run could not start or ended badly; empty when it did not.
    virtual std::string failure() const = 0;
    // The run has failed by itself and says so only when asked (the demonstration engine's
    // worker: a model refused); failure() then says why. A real run calls on_ended instead.
    virtual bool failed() const { return false; }
    // A run on synthetic frames ("ACTIVE (DEMO)") rather than the game's.
    virtual bool demo() const = 0;
    // Called when the run ends by itself (not by stop): `failed` when it ended badly.
    void on_ended(std::function<void(bool failed)> callback) { _ended = std::move(callback); }

    // The running pipeline's HUD on or off, a screenshot of what it shows; false where there is
    // none (the demonstration shows nothing).
    virtual bool toggle_hud() { return false; }
    virtual bool take_screenshot() { return false; }

protected:
    void ended(bool failed) {
        if (_ended) _ended(failed);
    }

private:
    std::function<void(bool)> _ended;
};

// The real pipeline: qex over the chosen game, watched by `supervisor` (which outlives this).
class RealRun final : public PipelineRun {
public:
    explicit RealRun(QexSupervisor& supervisor);
    ~RealRun() override;  // no longer told of the supervisor's ends
    RealRun(const RealRun&) = delete;
    RealRun& operator=(const RealRun&) = delete;

    bool start(const RunRequest& request) override;
    void stop() override;
    bool ready() const override;
    bool going() const override;
    std::optional<RunFigures> figures() const override;
    std::string failure() const override;
    bool demo() const override { return false; }
    bool toggle_hud() override;
    bool take_screenshot() override;

private:
    QexSupervisor& _supervisor;
    QMetaObject::Connection _ended_connection;
};

// The demonstration engine's run. Its figures mean what the real run's mean where the engine
// has them: game_fps is the input rate it stands for (PipelineEngine::INPUT_FPS), distinct_fps the cycles per
// second (each cycle makes one generated frame), latency_ms a cycle's time, and hit_rate the
// percentage of recent cycles that made their generated frame within one input interval (on
// time for a game at that rate).
class DemoRun final : public PipelineRun {
public:
    explicit DemoRun(DemoPipeline& pipeline);

    bool start(const RunRequest& request) override;
    void stop() override;
    bool ready() const override;
    bool going() const override;
    std::optional<RunFigures> figures() const override;
    std::string failure() const override;
    bool failed() const override;
    bool demo() const override { return true; }

private:
    DemoPipeline& _pipeline;
};

}  // namespace qex
