// SPDX-License-Identifier: GPL-3.0-or-later
// Everything a program needs to run the two models, in one include: the runtime environment,
// the provider policy, the session options and the session wrapper.
#pragma once

#include "core/inference_session.hpp"
#include "core/ort_environment.hpp"
#include "core/provider_policy.hpp"
#include "core/session_options.hpp"
