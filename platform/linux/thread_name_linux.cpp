// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/thread_name.hpp"

#include <pthread.h>

namespace qex {

void set_current_thread_name(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string current_thread_name() {
    char buffer[16] = {0};
    pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
    return buffer;
}

}  // namespace qex
