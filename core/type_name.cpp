// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/type_name.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace qex {

// Demangles the dynamic type's name and keeps the mangled one if that fails. The buffer is
// malloc'd, so it is freed once copied.
std::string type_name(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
    std::free(demangled);
    return name;
}

}  // namespace qex
