// SPDX-License-Identifier: GPL-3.0-or-later
// Desktop shortcuts through the GlobalShortcuts portal (org.freedesktop.portal.GlobalShortcuts on
// the session bus), over the portal's request/response exchange (portal_request.hpp): a session
// is created, the shortcuts bound in it, and the portal's Activated signal for that session runs
// the shortcut's action. The facility's thread ("Hotkeys") serves the bus connection; it wakes
// every STOP_POLL to see whether it is asked to stop.

#include "platform/desktop_shortcuts.hpp"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/linux/portal_request.hpp"

namespace qex {

namespace {

constexpr const char* GLOBAL_SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts";
constexpr double PORTAL_TIMEOUT_SECONDS = 120.0;  // the desktop may ask the user first
constexpr uint64_t STOP_POLL_USEC = 100'000;

using portal::Option;
using portal::PortalBus;
using portal::PortalError;

// Reads the bound shortcuts a(sa{sv}) (inside their variant): id -> the trigger's description.
int read_bound(sd_bus_message* m, std::vector<std::pair<std::string, std::string>>& bound) {
    int r = sd_bus_message_enter_container(m, 'v', "a(sa{sv})");
    if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "(sa{sv})");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "sa{sv}")) > 0) {
        const char* id = nullptr;
        std::string trigger;
        r = sd_bus_message_read(m, "s", &id);
        if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "{sv}");
        while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
            const char* key = nullptr;
            r = sd_bus_message_read(m, "s", &key);
            if (r >= 0 && std::strcmp(key, "trigger_description") == 0) {
                const char* text = nullptr;
                r = sd_bus_message_read(m, "v", "s", &text);
                if (r >= 0 && text) trigger = text;
            } else if (r >= 0) {
                r = sd_bus_message_skip(m, "v");
            }
            if (r >= 0) r = sd_bus_message_exit_container(m);
        }
        if (r >= 0) r = sd_bus_message_exit_container(m);  // a{sv}
        if (r >= 0) r = sd_bus_message_exit_container(m);  // (sa{sv})
        if (r >= 0 && id) bound.emplace_back(id, trigger);
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);  // a
    if (r >= 0) r = sd_bus_message_exit_container(m);  // v
    return r;
}

}  // namespace

struct DesktopShortcuts::Impl {
    PortalBus bus;
    std::vector<Shortcut> shortcuts;
    sd_bus_slot* activated = nullptr;

    ~Impl() { sd_bus_slot_unref(activated); }

    static int on_activated(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<Impl*>(data);
        const char* session = nullptr;
        const char* id = nullptr;
        if (sd_bus_message_read(m, "os", &session, &id) < 0 || session == nullptr || id == nullptr) return 0;
        if (self->bus.session != session) return 0;
        for (const Shortcut& s : self->shortcuts)
            if (s.id == id && s.action) s.action();
        return 0;
    }

    void serve(const std::atomic<bool>& stop) {
        while (!stop) {
            const int r = sd_bus_process(bus.bus(), nullptr);
            if (r < 0) throw PortalError(std::string("the session bus went away: ") + std::strerror(-r));
            if (r > 0) continue;
            sd_bus_wait(bus.bus(), STOP_POLL_USEC);
        }
    }
};

DesktopShortcuts::DesktopShortcuts(std::vector<Shortcut> shortcuts) {
    try {
        _impl = std::make_shared<Impl>();
    } catch (const PortalError& e) {
        throw HotkeysNotPresent(e.what());
    }
    Impl& impl = *_impl;
    impl.shortcuts = std::move(shortcuts);
    uint32_t version = 0;
    std::string why;
    if (!impl.bus.property(GLOBAL_SHORTCUTS, "version", version, &why))
        throw HotkeysNotPresent("the desktop portal offers no GlobalShortcuts (" + why + ")");

    try {
        std::string session;
        const uint32_t created = impl.bus.ask(
            GLOBAL_SHORTCUTS, "CreateSession", [](sd_bus_message*) { return 0; },
            {{"session_handle_token", 's', impl.bus.next_token()}}, PORTAL_TIMEOUT_SECONDS,
            [&session](const char* key, sd_bus_message* m) {
                if (std::strcmp(key, "session_handle") == 0) return portal::read_handle(m, session) ? 0 : -EINVAL;
                return sd_bus_message_skip(m, "v");
            });
        if (created != 0 || session.empty())
            throw HotkeyRefused(std::string("the desktop made no shortcuts session: ") + portal::refusal(created));
        impl.bus.session = session;

        // Subscribed before the bindings, so that no press after them is missed.
        const int r = sd_bus_match_signal(impl.bus.bus(), &impl.activated, portal::PORTAL, portal::PORTAL_PATH,
                                          GLOBAL_SHORTCUTS, "Activated", &Impl::on_activated, &impl);
        if (r < 0) throw HotkeysNotPresent(std::string("the session bus refused a subscription: ") + std::strerror(-r));

        const std::vector<Shortcut>& asked = impl.shortcuts;
        auto append = [&session, &asked](sd_bus_message* m) {
            int r = sd_bus_message_append(m, "o", session.c_str());
            if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sa{sv})");
            for (const Shortcut& s : asked) {
                if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sa{sv}");
                if (r >= 0) r = sd_bus_message_append(m, "s", s.id.c_str());
                std::vector<Option> properties{{"description", 's', s.description}};
                if (!s.preferred_trigger.empty()) properties.push_back({"preferred_trigger", 's', s.preferred_trigger});
                if (r >= 0) r = portal::append_options(m, properties);
                if (r >= 0) r = sd_bus_message_close_container(m);
            }
            if (r >= 0) r = sd_bus_message_close_container(m);
            if (r >= 0) r = sd_bus_message_append(m, "s", "");  // no parent window
            return r;
        };
        std::vector<std::pair<std::string, std::string>> bound;
        const uint32_t answer = impl.bus.ask(GLOBAL_SHORTCUTS, "BindShortcuts", append, {}, PORTAL_TIMEOUT_SECONDS,
                                             [&bound](const char* key, sd_bus_message* m) {
                                                 if (std::strcmp(key, "shortcuts") == 0) return read_bound(m, bound);
                                                 return sd_bus_message_skip(m, "v");
                                             });
        if (answer != 0)
            throw HotkeyRefused(std::string("the desktop did not bind the shortcuts: ") + portal::refusal(answer));
        for (const Shortcut& s : asked) {
            std::string trigger = "unassigned";
            for (const auto& [id, description] : bound)
                if (id == s.id && !description.empty()) trigger = description;
            _bound += (_bound.empty() ? "" : ", ") + trigger + "=" + s.id;
        }
    } catch (const PortalError& e) {
        throw HotkeysNotPresent(e.what());
    }
    _thread = std::make_unique<StageThread>("Hotkeys");
    _thread->start([impl = _impl](const std::atomic<bool>& stop) { impl->serve(stop); });
}

DesktopShortcuts::~DesktopShortcuts() {
    if (!_thread) return;
    _thread->request_stop();
    // A thread that does not come back keeps its own share of the facility (and the bus).
    _thread->join_within(std::chrono::duration<double>(GlobalHotkeys::STOP_WAIT).count());
}

}  // namespace qex
