// SPDX-License-Identifier: GPL-3.0-or-later
// The generated layer-shell protocol for C++: one of its requests has an argument named
// `namespace`, a C++ keyword, which is renamed while the header is read. Internal to
// platform/linux/.
#pragma once

#define namespace layer_namespace
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#undef namespace
