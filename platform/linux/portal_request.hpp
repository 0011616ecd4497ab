// SPDX-License-Identifier: GPL-3.0-or-later
// What the desktop portal's clients share (the ScreenCast and GlobalShortcuts interfaces on the
// session bus, over sd-bus): a bus connection to the portal, the a{sv} options of its calls, and
// the request/response exchange. A call that asks the desktop something answers with a request
// object whose Response signal carries the outcome; the signal is subscribed to before the call,
// on the request path the portal will use (made from our bus name and a token of ours), so that
// an early answer is never missed. Internal to platform/linux/.
//
// Thread contract: one thread at a time per PortalBus.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qex::portal {

inline constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
inline constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";

// A portal call, or the bus under it, failed; the text says which and why.
class PortalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The text of a failed sd-bus call: the bus error's message, else the errno text of `r`.
std::string bus_error(int r, const sd_bus_error& e);

// One entry of an a{sv} options argument.
struct Option {
    std::string key;
    char type;  // 's', 'u' or 'b'
    std::string text;
    uint32_t number = 0;
};

int append_options(sd_bus_message* m, const std::vector<Option>& options);

// Reads a string or an object path held in a variant (the portal sends session handles as
// either, by interface); false when the variant holds neither.
bool read_handle(sd_bus_message* m, std::string& out);

// What "refused" means in a Response's code: 1 the user declined, 2 the desktop refused.
const char* refusal(uint32_t code);

// A connection to the session bus for portal calls; the session it made (if any) is closed
// when it goes.
class PortalBus {
public:
    // Throws PortalError when there is no session bus.
    PortalBus();
    ~PortalBus();
    PortalBus(const PortalBus&) = delete;
    PortalBus& operator=(const PortalBus&) = delete;

    sd_bus* bus() const { return _bus; }

    // A token unique in this process, for request and session handles.
    std::string next_token();

    // The session that the portal made for us (closed with org.freedesktop.portal.Session.Close
    // when the bus goes); empty until set.
    std::string session;

    // A property of the portal object of type 'u'; false when the portal has no such property
    // (`why` then says why).
    bool property(const char* interface, const char* name, uint32_t& value, std::string* why = nullptr);

    // Calls `method` of `interface`: `append` adds the arguments before the options (which get
    // the handle token), then waits up to `timeout_seconds` for the request's Response. Each
    // entry of its results goes to `on_result` with the message at the entry's variant, which it
    // must read or skip. Returns the Response's code (0 success). Throws PortalError when the
    // call fails, the bus goes, or no answer comes in time.
    uint32_t ask(const char* interface, const char* method, const std::function<int(sd_bus_message*)>& append,
                 std::vector<Option> options, double timeout_seconds,
                 const std::function<int(const char* key, sd_bus_message*)>& on_result);

    // How long a plain method call may take.
    static constexpr uint64_t CALL_TIMEOUT_USEC = 10'000'000;

private:
    std::string request_path(const std::string& token) const;

    sd_bus* _bus = nullptr;
    int _tokens = 0;
};

}  // namespace qex::portal
