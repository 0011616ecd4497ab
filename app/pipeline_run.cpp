// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/pipeline_run.hpp"

#include <QObject>

#include "app/demo_engine.hpp"
#include "app/qex_supervisor.hpp"

namespace qex {

RealRun::RealRun(QexSupervisor& supervisor)
    : _supervisor(supervisor),
      _ended_connection(QObject::connect(&_supervisor, &QexSupervisor::ended, [this](bool failed) { ended(failed); })) {}

RealRun::~RealRun() { QObject::disconnect(_ended_connection); }

bool RealRun::start(const RunRequest& request) { return _supervisor.start(request.qex_arguments); }

void RealRun::stop() { _supervisor.stop(); }

bool RealRun::ready() const { return _supervisor.ready(); }

bool RealRun::going() const { return _supervisor.running(); }

std::optional<RunFigures> RealRun::figures() const {
    if (!_supervisor.ready()) return std::nullopt;
    return _supervisor.figures();
}

std::string RealRun::failure() const { return _supervisor.failure(); }

bool RealRun::toggle_hud() { return _supervisor.toggle_hud(); }

bool RealRun::take_screenshot() { return _supervisor.take_screenshot(); }

DemoRun::DemoRun(DemoPipeline& pipeline) : _pipeline(pipeline) {}

bool DemoRun::start(const RunRequest& request) {
    _pipeline.set_flow(request.flow);
    _pipeline.start_pipeline();
    return true;
}

void DemoRun::stop() { _pipeline.stop_pipeline(); }

bool DemoRun::ready() const {
    const auto& engine = _pipeline.engine();
    return engine && engine->running();
}

bool DemoRun::going() const { return _pipeline.engine() != nullptr; }

std::string DemoRun::failure() const {
    const auto& engine = _pipeline.engine();
    return engine ? engine->failure() : std::string();
}

bool DemoRun::failed() const { return !failure().empty(); }

std::optional<RunFigures> DemoRun::figures() const {
    const auto& engine = _pipeline.engine();
    if (!engine || !engine->running()) return std::nullopt;
    RunFigures f;
    f.game_fps = PipelineEngine::INPUT_FPS;
    f.distinct_fps = engine->output_fps();
    f.shown_fps = engine->output_fps();
    f.upscale_ms = engine->espcn_ms();
    f.flow_ms = engine->rife_ms();
    f.warp_ms = engine->warp_ms();
    f.latency_ms = engine->cycle_ms();
    f.hit_rate = engine->on_time_rate();
    return f;
}

}  // namespace qex
