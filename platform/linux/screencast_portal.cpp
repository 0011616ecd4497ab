// SPDX-License-Identifier: GPL-3.0-or-later
// The ScreenCast portal client over sd-bus, on the portal's request/response exchange
// (portal_request.hpp).

#include "platform/linux/screencast_portal.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/desktop_capture.hpp"
#include "platform/linux/portal_request.hpp"

namespace qex {

namespace {

// Asks the desktop portal for a screen cast and returns a PipeWire descriptor with the stream to
// read from it. The constructor connects and reads what the portal offers; start then runs
// CreateSession, SelectSources and Start in that order, each needing the session handle or the
// choice made before it, and last fetches the descriptor. Each of the three requests goes through
// ask, which collects the results in an Answer by way of read_result and read_streams. Failures
// reach the caller as CaptureError, with PortalError translated on the way.
constexpr const char* SCREENCAST = "org.freedesktop.portal.ScreenCast";
constexpr uint32_t SOURCE_MONITOR = 1;
constexpr uint32_t SOURCE_WINDOW = 2;
constexpr uint32_t CURSOR_HIDDEN = 1;
constexpr uint32_t PERSIST_UNTIL_REVOKED = 2;

using portal::Option;
using portal::PORTAL;
using portal::PORTAL_PATH;
using portal::PortalBus;
using portal::PortalError;

// What a Response signal said.
struct Answer {
    // Starts as a failure, since only 0 counts as success, so an Answer that was never filled in
    // is not taken for a granted request.
    uint32_t code = 2;
    std::string session_handle;
    std::string restore_token;
    uint32_t node = 0;
    // Tells whether a stream came at all, which `node` cannot do alone because it starts at 0.
    bool have_node = false;
    int width = 0;
    int height = 0;
    uint32_t source_type = 0;
};

// Reads a stream list a(ua{sv}) (inside its variant); keeps the first stream.
int read_streams(sd_bus_message* m, Answer& a) {
    int r = sd_bus_message_enter_container(m, 'v', "a(ua{sv})");
    if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "(ua{sv})");
    // Entering a container gives a positive value on success, 0 at the end of the array and a
    // negative one on error, so the loop ends in both latter cases and r tells them apart below.
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "ua{sv}")) > 0) {
        uint32_t node = 0;
        r = sd_bus_message_read(m, "u", &node);
        if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "{sv}");
        // Taken before have_node is set, so it stays true for all properties of the first stream.
        // Later streams are still read through, because sd-bus refuses to leave an array that has
        // unread entries.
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
                // An unused value must still be consumed, or leaving the entry below would fail.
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

// Reads one entry of a Response's results into `a`.
int read_result(Answer& a, const char* key, sd_bus_message* m) {
    if (std::strcmp(key, "session_handle") == 0) return portal::read_handle(m, a.session_handle) ? 0 : -EINVAL;
    if (std::strcmp(key, "restore_token") == 0) return portal::read_handle(m, a.restore_token) ? 0 : -EINVAL;
    if (std::strcmp(key, "streams") == 0) return read_streams(m, a);
    // Unknown results are skipped, not refused, so a portal may send more keys than are used here.
    return sd_bus_message_skip(m, "v");
}

// Asks the ScreenCast interface `method` (PortalBus::ask), any failure a CaptureError.
Answer ask(PortalBus& bus, const char* method, const std::function<int(sd_bus_message*)>& append,
           std::vector<Option> options, double timeout_seconds) {
    Answer answer;
    try {
        answer.code = bus.ask(SCREENCAST, method, append, std::move(options), timeout_seconds,
                              [&answer](const char* key, sd_bus_message* m) { return read_result(answer, key, m); });
    } catch (const PortalError& e) {
        throw CaptureError(e.what());
    }
    return answer;
}

}  // namespace

struct ScreenCastPortal::Bus : PortalBus {};

ScreenCastPortal::ScreenCastPortal() {
    try {
        _bus = std::make_unique<Bus>();
    } catch (const PortalError& e) {
        throw CaptureError(e.what());
    }
    std::string why;
    if (!_bus->property(SCREENCAST, "version", _version, &why) ||
        !_bus->property(SCREENCAST, "AvailableSourceTypes", _source_types, &why))
        throw CaptureError("the desktop portal offers no ScreenCast (" + why + ")");
}

// Defaulted here, where Bus is a complete type, so the code that destroys _bus can be generated.
ScreenCastPortal::~ScreenCastPortal() = default;

ScreenCastStream ScreenCastPortal::start(const std::string& restore_token, double timeout_seconds) {
    Bus& b = *_bus;
    const Answer created = ask(b, "CreateSession", [](sd_bus_message*) { return 0; },
                                 {{"session_handle_token", 's', b.next_token()}}, timeout_seconds);
    if (created.code != 0 || created.session_handle.empty())
        throw CaptureError(std::string("the ScreenCast portal made no session: ") + portal::refusal(created.code));
    b.session = created.session_handle;
    // The lambdas below hold this pointer into b.session, so b.session must not be reassigned
    // before the last of them has run.
    const char* session = b.session.c_str();
    auto with_session = [session](sd_bus_message* m) { return sd_bus_message_append(m, "o", session); };

    const bool window = offers_windows();
    // Asks for a single source of one kind: windows when the portal offers them, else monitors.
    std::vector<Option> select{{"types", 'u', "", window ? SOURCE_WINDOW : SOURCE_MONITOR}, {"multiple", 'b', "", 0}};
    uint32_t cursor_modes = 0;
    // The property is a bit mask. Without the hidden bit, or without the property, no cursor mode
    // is sent and the portal's default holds.
    if (b.property(SCREENCAST, "AvailableCursorModes", cursor_modes) && (cursor_modes & CURSOR_HIDDEN))
        select.push_back({"cursor_mode", 'u', "", CURSOR_HIDDEN});
    // Both options came with version 4 of the interface. A token from an earlier start lets the
    // portal restore that choice; an empty one means there is none to restore.
    if (_version >= 4) {
        select.push_back({"persist_mode", 'u', "", PERSIST_UNTIL_REVOKED});
        if (!restore_token.empty()) select.push_back({"restore_token", 's', restore_token});
    }
    const Answer selected = ask(b, "SelectSources", with_session, select, timeout_seconds);
    if (selected.code != 0)
        throw CaptureError(std::string("no source was chosen for the screen cast: ") + portal::refusal(selected.code));

    // The empty string is the parent window argument: the portal's dialog then belongs to no
    // window.
    const Answer started = ask(
        b, "Start", [session](sd_bus_message* m) { return sd_bus_message_append(m, "os", session, ""); }, {},
        timeout_seconds);
    if (started.code != 0)
        throw CaptureError(std::string("the screen cast did not start: ") + portal::refusal(started.code));
    if (!started.have_node) throw CaptureError("the screen cast started without a stream");

    sd_bus_message* m = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error e = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(b.bus(), &m, PORTAL, PORTAL_PATH, SCREENCAST, "OpenPipeWireRemote");
    if (r >= 0) r = with_session(m);
    if (r >= 0) r = portal::append_options(m, {});
    // Unlike the three requests above, this method answers in its direct reply, not through a
    // Response signal.
    if (r >= 0) r = sd_bus_call(b.bus(), m, PortalBus::CALL_TIMEOUT_USEC, &e, &reply);
    sd_bus_message_unref(m);
    int fd = -1;
    if (r >= 0) {
        int received = -1;
        r = sd_bus_message_read(reply, "h", &received);
        // Unreferencing the reply closes its descriptor, so a duplicate is made first. The lower
        // bound 3 keeps it clear of stdin, stdout and stderr.
        if (r >= 0) fd = fcntl(received, F_DUPFD_CLOEXEC, 3);  // the message owns what it received
    }
    sd_bus_message_unref(reply);
    if (fd < 0) {
        // With r not negative the bus call worked and the duplication failed, so the reason comes
        // from errno.
        const std::string why = r < 0 ? portal::bus_error(r, e) : std::string(std::strerror(errno));
        sd_bus_error_free(&e);
        throw CaptureError("the ScreenCast portal gave no PipeWire connection: " + why);
    }
    sd_bus_error_free(&e);

    ScreenCastStream stream;
    // Not closed here: the descriptor goes out with the returned stream.
    stream.pipewire_fd = fd;
    stream.node = started.node;
    stream.width = started.width;
    stream.height = started.height;
    // A source type of 0 means the portal did not say, so the kind that was asked for is assumed:
    // 0 with windows requested counts as a window, 0 with monitors does not.
    stream.window = started.source_type == SOURCE_WINDOW || (started.source_type == 0 && window);
    stream.restore_token = started.restore_token;
    return stream;
}

}  // namespace qex
