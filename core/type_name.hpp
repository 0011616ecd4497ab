// SPDX-License-Identifier: GPL-3.0-or-later
// The readable name of an object's dynamic type ("std::runtime_error", "Ort::Exception"), for
// the lines that report an error by its type.
#pragma once

#include <exception>
#include <string>

namespace qex {

std::string type_name(const std::exception& e);

}  // namespace qex
