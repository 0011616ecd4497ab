// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/portal_request.hpp"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace qex::portal {

namespace {

// "org.freedesktop.portal.ScreenCast" -> "ScreenCast", for messages.
std::string short_name(const char* interface) {
    const char* dot = std::strrchr(interface, '.');
    return dot ? dot + 1 : interface;
}

struct Waiting {
    bool done = false;
    uint32_t code = 2;
    const std::function<int(const char*, sd_bus_message*)>* on_result = nullptr;
};

int on_response(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* w = static_cast<Waiting*>(data);
    w->done = true;
    int r = sd_bus_message_read(m, "u", &w->code);
    if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        r = sd_bus_message_read(m, "s", &key);
        if (r >= 0) r = (*w->on_result)(key, m);
        if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    if (r < 0 && w->code == 0) w->code = 2;  // an answer we cannot read is no success
    return 0;
}

}  // namespace

std::string bus_error(int r, const sd_bus_error& e) {
    if (e.message) return e.message;
    return std::strerror(r < 0 ? -r : r);
}

int append_options(sd_bus_message* m, const std::vector<Option>& options) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (const Option& o : options) {
        if (r < 0) return r;
        r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(m, "s", o.key.c_str());
        if (r >= 0 && o.type == 's') r = sd_bus_message_append(m, "v", "s", o.text.c_str());
        if (r >= 0 && o.type == 'u') r = sd_bus_message_append(m, "v", "u", o.number);
        if (r >= 0 && o.type == 'b') r = sd_bus_message_append(m, "v", "b", int(o.number != 0));
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

bool read_handle(sd_bus_message* m, std::string& out) {
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, nullptr, &contents) < 0 || contents == nullptr) return false;
    const char type = contents[0];
    if ((type != 's' && type != 'o') || contents[1] != '\0') {
        sd_bus_message_skip(m, "v");
        return false;
    }
    const char* text = nullptr;
    const char signature[2] = {type, '\0'};
    if (sd_bus_message_read(m, "v", signature, &text) < 0 || text == nullptr) return false;
    out = text;
    return true;
}

const char* refusal(uint32_t code) { return code == 1 ? "the user declined" : "the desktop refused"; }

PortalBus::PortalBus() {
    const int r = sd_bus_open_user(&_bus);
    if (r < 0) {
        _bus = nullptr;
        throw PortalError(std::string("no session D-Bus to reach the desktop portal (") + std::strerror(-r) + ")");
    }
}

PortalBus::~PortalBus() {
    if (!session.empty()) {
        sd_bus_error e = SD_BUS_ERROR_NULL;
        sd_bus_call_method(_bus, PORTAL, session.c_str(), "org.freedesktop.portal.Session", "Close", &e, nullptr, "");
        sd_bus_error_free(&e);
    }
    sd_bus_flush_close_unref(_bus);
}

std::string PortalBus::next_token() { return "corvanta" + std::to_string(getpid()) + "_" + std::to_string(++_tokens); }

std::string PortalBus::request_path(const std::string& token) const {
    const char* unique = nullptr;
    sd_bus_get_unique_name(_bus, &unique);
    std::string sender = unique ? unique + 1 : "";
    for (char& c : sender)
        if (c == '.') c = '_';
    return std::string(PORTAL_PATH) + "/request/" + sender + "/" + token;
}

bool PortalBus::property(const char* interface, const char* name, uint32_t& value, std::string* why) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    const int r = sd_bus_get_property_trivial(_bus, PORTAL, PORTAL_PATH, interface, name, &e, 'u', &value);
    if (r < 0 && why) *why = bus_error(r, e);
    sd_bus_error_free(&e);
    return r >= 0;
}

uint32_t PortalBus::ask(const char* interface, const char* method, const std::function<int(sd_bus_message*)>& append,
                        std::vector<Option> options, double timeout_seconds,
                        const std::function<int(const char* key, sd_bus_message*)>& on_result) {
    const std::string token = next_token();
    Waiting waiting;
    waiting.on_result = &on_result;
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_match_signal(_bus, &slot, PORTAL, request_path(token).c_str(), "org.freedesktop.portal.Request",
                                "Response", on_response, &waiting);
    if (r < 0) throw PortalError(std::string("the session bus refused a subscription: ") + std::strerror(-r));
    struct SlotGuard {
        sd_bus_slot* s;
        ~SlotGuard() { sd_bus_slot_unref(s); }
    } guard{slot};
    sd_bus_message* m = nullptr;
    r = sd_bus_message_new_method_call(_bus, &m, PORTAL, PORTAL_PATH, interface, method);
    if (r >= 0) r = append(m);
    options.push_back({"handle_token", 's', token});
    if (r >= 0) r = append_options(m, options);
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (r >= 0) r = sd_bus_call(_bus, m, CALL_TIMEOUT_USEC, &e, &reply);
    sd_bus_message_unref(m);
    sd_bus_message_unref(reply);
    if (r < 0) {
        const std::string why = bus_error(r, e);
        sd_bus_error_free(&e);
        throw PortalError("the " + short_name(interface) + " portal's " + method + " failed: " + why);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    while (!waiting.done) {
        r = sd_bus_process(_bus, nullptr);
        if (r < 0) throw PortalError(std::string("the session bus went away: ") + std::strerror(-r));
        if (r > 0) continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw PortalError("the " + short_name(interface) + " portal did not answer " + method + " in time");
        sd_bus_wait(_bus, uint64_t(left.count()));
    }
    return waiting.code;
}

}  // namespace qex::portal
