// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/dynamic_library.hpp"

#include <dlfcn.h>

namespace qex {

DynamicLibrary::DynamicLibrary(const std::string& name, Searched) {
    // Clears any error left by an earlier call, so that the text read after a failure belongs to
    // this dlopen.
    dlerror();
    _handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (_handle == nullptr) {
        const char* err = dlerror();
        throw std::runtime_error(err != nullptr ? err : ("cannot load " + name));
    }
}

DynamicLibrary::~DynamicLibrary() {
    if (_handle != nullptr && !_keep) dlclose(_handle);
}

void* DynamicLibrary::find_symbol(const char* name) const {
    return dlsym(_handle, name);
}

void* DynamicLibrary::symbol(const char* name) const {
    dlerror();
    void* address = dlsym(_handle, name);
    if (address == nullptr) {
        const char* err = dlerror();
        throw std::runtime_error(err != nullptr ? err : (std::string("undefined symbol: ") + name));
    }
    return address;
}

}  // namespace qex
