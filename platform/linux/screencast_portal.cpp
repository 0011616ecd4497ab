// SPDX-License-Identifier: GPL-3.0-or-later
// The ScreenCast portal client over sd-bus. Each portal call that asks the desktop something
// answers with a request object whose Response signal carries the outcome; the signal is
// subscribed to before the call, on the request path the portal will use (made from our bus
// name and a token of ours), so that an early answer is never missed.

#include "platform/linux/screencast_portal.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/desktop_capture.hpp"

namespace qex {

namespace {

constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SCREENCAST = "org.freedesktop.portal.ScreenCast";
constexpr uint32_t SOURCE_MONITOR = 1;
constexpr uint32_t SOURCE_WINDOW = 2;
constexpr uint32_t CURSOR_HIDDEN = 1;
constexpr uint32_t PERSIST_UNTIL_REVOKED = 2;
constexpr uint64_t CALL_TIMEOUT_USEC = 10'000'000;

std::string bus_error(int r, const sd_bus_error& e) {
    if (e.message) return e.message;
    return std::strerror(-r);
}

// One entry of an a{sv} options argument.
struct Option {
    std::string key;
    char type;  // 's', 'u' or 'b'
    std::string text;
    uint32_t number = 0;
};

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

// What a Response signal said.
struct Answer {
    bool done = false;
    uint32_t code = 2;
    std::string session_handle;
    std::string restore_token;
    uint32_t node = 0;
    bool have_node = false;
    int width = 0;
    int height = 0;
    uint32_t source_type = 0;
};

// Reads a stream list a(ua{sv}) (inside its variant); keeps the first stream.
int read_streams(sd_bus_message* m, Answer& a) {
    int r = sd_bus_message_enter_container(m, 'v', "a(ua{sv})");
    if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "(ua{sv})");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "ua{sv}")) > 0) {
        uint32_t node = 0;
        r = sd_bus_message_read(m, "u", &node);
        if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "{sv}");
        const bool first = !a.have_node;
        if (first) {
            a.node = node;
            a.have_node = true;
        }
        while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
            const char* key = nullptr;
            r = sd_bus_message_read(m, "s", &key);
            if (r >= 0 && first && std::strcmp(key, "size") == 0) {
                int32_t w = 0, h = 0;
                r = sd_bus_message_read(m, "v", "(ii)", &w, &h);
                a.width = w;
                a.height = h;
            } else if (r >= 0 && first && std::strcmp(key, "source_type") == 0) {
                r = sd_bus_message_read(m, "v", "u", &a.source_type);
            } else if (r >= 0) {
                r = sd_bus_message_skip(m, "v");
            }
            if (r >= 0) r = sd_bus_message_exit_container(m);
        }
        if (r >= 0) r = sd_bus_message_exit_container(m);  // a{sv}
        if (r >= 0) r = sd_bus_message_exit_container(m);  // (ua{sv})
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);  // a
    if (r >= 0) r = sd_bus_message_exit_container(m);  // v
    return r;
}

int on_response(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* a = static_cast<Answer*>(data);
    a->done = true;
    int r = sd_bus_message_read(m, "u", &a->code);
    if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        r = sd_bus_message_read(m, "s", &key);
        if (r < 0) break;
        if (std::strcmp(key, "session_handle") == 0 || std::strcmp(key, "restore_token") == 0) {
            const char* text = nullptr;
            r = sd_bus_message_read(m, "v", "s", &text);
            if (r >= 0 && text) (key[0] == 's' ? a->session_handle : a->restore_token) = text;
        } else if (std::strcmp(key, "streams") == 0) {
            r = read_streams(m, *a);
        } else {
            r = sd_bus_message_skip(m, "v");
        }
        if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    if (r < 0 && a->code == 0) a->code = 2;  // an answer we cannot read is no success
    return 0;
}

const char* refusal(uint32_t code) {
    return code == 1 ? "the user declined" : "the desktop refused";
}

}  // namespace

struct ScreenCastPortal::Bus {
    sd_bus* bus = nullptr;
    std::string session;
    int tokens = 0;

    ~Bus() {
        if (bus == nullptr) return;
        if (!session.empty()) {
            sd_bus_error e = SD_BUS_ERROR_NULL;
            sd_bus_call_method(bus, PORTAL, session.c_str(), "org.freedesktop.portal.Session", "Close", &e, nullptr, "");
            sd_bus_error_free(&e);
        }
        sd_bus_flush_close_unref(bus);
    }

    std::string next_token() { return "corvanta" + std::to_string(getpid()) + "_" + std::to_string(++tokens); }

    std::string request_path(const std::string& token) const {
        const char* unique = nullptr;
        sd_bus_get_unique_name(bus, &unique);
        std::string sender = unique ? unique + 1 : "";
        for (char& c : sender)
            if (c == '.') c = '_';
        return std::string(PORTAL_PATH) + "/request/" + sender + "/" + token;
    }

    // Calls `method` of the ScreenCast interface; `append` adds the arguments before the
    // options (which get the handle token), then waits for the request's Response.
    Answer ask(const char* method, const std::function<int(sd_bus_message*)>& append, std::vector<Option> options,
               double timeout_seconds) {
        const std::string token = next_token();
        Answer answer;
        sd_bus_slot* slot = nullptr;
        int r = sd_bus_match_signal(bus, &slot, PORTAL, request_path(token).c_str(), "org.freedesktop.portal.Request",
                                    "Response", on_response, &answer);
        if (r < 0) throw CaptureError(std::string("the session bus refused a subscription: ") + std::strerror(-r));
        struct SlotGuard {
            sd_bus_slot* s;
            ~SlotGuard() { sd_bus_slot_unref(s); }
        } guard{slot};
        sd_bus_message* m = nullptr;
        r = sd_bus_message_new_method_call(bus, &m, PORTAL, PORTAL_PATH, SCREENCAST, method);
        if (r >= 0) r = append(m);
        options.push_back({"handle_token", 's', token});
        if (r >= 0) r = append_options(m, options);
        sd_bus_error e = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        if (r >= 0) r = sd_bus_call(bus, m, CALL_TIMEOUT_USEC, &e, &reply);
        sd_bus_message_unref(m);
        sd_bus_message_unref(reply);
        if (r < 0) {
            const std::string why = bus_error(r, e);
            sd_bus_error_free(&e);
            throw CaptureError(std::string("the ScreenCast portal's ") + method + " failed: " + why);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
        while (!answer.done) {
            r = sd_bus_process(bus, nullptr);
            if (r < 0) throw CaptureError(std::string("the session bus went away: ") + std::strerror(-r));
            if (r > 0) continue;
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                throw CaptureError(std::string("the ScreenCast portal did not answer ") + method + " in time");
            sd_bus_wait(bus, uint64_t(left.count()));
        }
        return answer;
    }
};

ScreenCastPortal::ScreenCastPortal() : _bus(std::make_unique<Bus>()) {
    int r = sd_bus_open_user(&_bus->bus);
    if (r < 0) {
        _bus->bus = nullptr;
        throw CaptureError(std::string("no session D-Bus to reach the desktop portal (") + std::strerror(-r) + ")");
    }
    sd_bus_error e = SD_BUS_ERROR_NULL;
    r = sd_bus_get_property_trivial(_bus->bus, PORTAL, PORTAL_PATH, SCREENCAST, "version", &e, 'u', &_version);
    if (r >= 0) {
        sd_bus_error_free(&e);
        r = sd_bus_get_property_trivial(_bus->bus, PORTAL, PORTAL_PATH, SCREENCAST, "AvailableSourceTypes", &e, 'u',
                                        &_source_types);
    }
    if (r < 0) {
        const std::string why = bus_error(r, e);
        sd_bus_error_free(&e);
        throw CaptureError("the desktop portal offers no ScreenCast (" + why + ")");
    }
    sd_bus_error_free(&e);
}

ScreenCastPortal::~ScreenCastPortal() = default;

ScreenCastStream ScreenCastPortal::start(const std::string& restore_token, double timeout_seconds) {
    Bus& b = *_bus;
    const Answer created = b.ask("CreateSession", [](sd_bus_message*) { return 0; },
                                 {{"session_handle_token", 's', b.next_token()}}, timeout_seconds);
    if (created.code != 0 || created.session_handle.empty())
        throw CaptureError(std::string("the ScreenCast portal made no session: ") + refusal(created.code));
    b.session = created.session_handle;
    const char* session = b.session.c_str();
    auto with_session = [session](sd_bus_message* m) { return sd_bus_message_append(m, "o", session); };

    const bool window = offers_windows();
    std::vector<Option> select{{"types", 'u', "", window ? SOURCE_WINDOW : SOURCE_MONITOR}, {"multiple", 'b', "", 0}};
    uint32_t cursor_modes = 0;
    sd_bus_error e = SD_BUS_ERROR_NULL;
    if (sd_bus_get_property_trivial(b.bus, PORTAL, PORTAL_PATH, SCREENCAST, "AvailableCursorModes", &e, 'u',
                                    &cursor_modes) >= 0 &&
        (cursor_modes & CURSOR_HIDDEN))
        select.push_back({"cursor_mode", 'u', "", CURSOR_HIDDEN});
    sd_bus_error_free(&e);
    if (_version >= 4) {
        select.push_back({"persist_mode", 'u', "", PERSIST_UNTIL_REVOKED});
        if (!restore_token.empty()) select.push_back({"restore_token", 's', restore_token});
    }
    const Answer selected = b.ask("SelectSources", with_session, select, timeout_seconds);
    if (selected.code != 0)
        throw CaptureError(std::string("no source was chosen for the screen cast: ") + refusal(selected.code));

    const Answer started = b.ask(
        "Start", [session](sd_bus_message* m) { return sd_bus_message_append(m, "os", session, ""); }, {},
        timeout_seconds);
    if (started.code != 0) throw CaptureError(std::string("the screen cast did not start: ") + refusal(started.code));
    if (!started.have_node) throw CaptureError("the screen cast started without a stream");

    sd_bus_message* m = nullptr;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_call(b.bus, &m, PORTAL, PORTAL_PATH, SCREENCAST, "OpenPipeWireRemote");
    if (r >= 0) r = with_session(m);
    if (r >= 0) r = append_options(m, {});
    if (r >= 0) r = sd_bus_call(b.bus, m, CALL_TIMEOUT_USEC, &e, &reply);
    sd_bus_message_unref(m);
    int fd = -1;
    if (r >= 0) {
        int received = -1;
        r = sd_bus_message_read(reply, "h", &received);
        if (r >= 0) fd = fcntl(received, F_DUPFD_CLOEXEC, 3);  // the message owns what it received
    }
    sd_bus_message_unref(reply);
    if (fd < 0) {
        const std::string why = r < 0 ? bus_error(r, e) : std::string(std::strerror(errno));
        sd_bus_error_free(&e);
        throw CaptureError("the ScreenCast portal gave no PipeWire connection: " + why);
    }
    sd_bus_error_free(&e);

    ScreenCastStream stream;
    stream.pipewire_fd = fd;
    stream.node = started.node;
    stream.width = started.width;
    stream.height = started.height;
    stream.window = started.source_type == SOURCE_WINDOW || (started.source_type == 0 && window);
    stream.restore_token = started.restore_token;
    return stream;
}

}  // namespace qex
