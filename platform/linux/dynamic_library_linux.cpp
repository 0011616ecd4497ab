// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/dynamic_library.hpp"

#include <dlfcn.h>

namespace qex {

namespace {

const std::string& absolute_only(const std::string& path) {
    if (path.empty() || path.front() != '/')
        throw std::runtime_error("not an absolute path, refused: " + path);
    return path;
}

}  // namespace

DynamicLibrary::DynamicLibrary(const std::string& path) : DynamicLibrary(absolute_only(path), Searched{}) {}

std::unique_ptr<DynamicLibrary> DynamicLibrary::from_system_search(const std::string& name) {
    return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(name, Searched{}));
}

DynamicLibrary::DynamicLibrary(const std::string& name, Searched) {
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
