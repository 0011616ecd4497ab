// SPDX-License-Identifier: GPL-3.0-or-later
// Global hotkeys on X11: passive key grabs (XGrabKey) on the root window, on a connection of
// their own, with one grab per state of Caps Lock and Num Lock so that the combination works
// whatever those locks are set to. The facility's thread waits on the connection and on a wake
// descriptor and runs the action of every matching key press.

#include "platform/global_hotkeys.hpp"

#include "platform/hotkey_combination.hpp"
#include "platform/linux/x11_support.hpp"
#include "platform/thread_name.hpp"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace qex {

namespace {

// The modifiers a binding may ask for. serve reduces an event's state to these bits before
// comparing, so lock keys do not spoil a match: Ctrl with Num Lock on Mod2 arrives as 4 + 16 = 20
// and is compared as 4.
constexpr unsigned MODIFIER_BITS = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

struct Binding {
    KeyCode key = 0;
    unsigned modifiers = 0;
    std::function<void()> action;
};

// The modifier bit that Num Lock sets on this keyboard (usually Mod2), 0 when there is none.
unsigned num_lock_mask(Display* display) {
    const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display);
    unsigned mask = 0;
    // Unused slots in the modifier map hold key code 0, the same value XKeysymToKeycode returns
    // for a missing key. Without the test for 0, a keyboard with no Num Lock would match an empty
    // slot.
    if (map != nullptr && num_lock != 0) {
        for (int modifier = 0; modifier < 8 && mask == 0; ++modifier)
            for (int k = 0; k < map->max_keypermod; ++k)
                if (map->modifiermap[modifier * map->max_keypermod + k] == num_lock) {
                    // The map's rows follow the order of the mask bits (Shift, Lock, Control, Mod1
                    // to Mod5), so a key found in row 4 gives 1 << 4 = 16, which is Mod2Mask.
                    mask = 1u << modifier;
                    break;
                }
    }
    if (map != nullptr) XFreeModifiermap(map);
    return mask;
}

}  // namespace

struct GlobalHotkeys::Impl {
    x11::DisplayConnection connection;
    int wake_fd = -1;
    unsigned lock_variants[4] = {0, LockMask, 0, LockMask};
    std::mutex mutex;  // guards the connection and the bindings
    std::vector<Binding> bindings;

    ~Impl() {
        if (wake_fd >= 0) close(wake_fd);
        // Closing the connection releases every grab.
    }

    // Makes the poll in serve return. The eventfd adds up its writes and one read resets it to 0,
    // so several wakes before that read cost a single extra pass.
    void wake() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(wake_fd, &one, sizeof(one));
    }

    void serve(const std::atomic<bool>& stop) {
        Display* display = connection.get();
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_fd, POLLIN, 0}};
        while (!stop) {
            std::vector<std::function<void()>> due;
            {
                std::lock_guard<std::mutex> lock(mutex);
                while (XPending(display) > 0) {
                    XEvent event;
                    XNextEvent(display, &event);
                    if (event.type != KeyPress) continue;
                    const unsigned modifiers = event.xkey.state & MODIFIER_BITS;
                    for (const Binding& binding : bindings)
                        if (binding.key == event.xkey.keycode && binding.modifiers == modifiers)
                            due.push_back(binding.action);
                }
            }
            for (auto& action : due) {
                try {
                    action();
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "Exception in thread Hotkeys: %s\n", e.what());
                }
            }
            if (stop) break;
            if (poll(fds, 2, -1) < 0) continue;  // interrupted by a signal: look again
            if (fds[1].revents & POLLIN) {
                uint64_t count = 0;
                [[maybe_unused]] ssize_t got = read(wake_fd, &count, sizeof(count));
            }
            // The desktop went away.
            if ((fds[0].revents & (POLLHUP | POLLERR)) || x11::connection_lost()) break;
        }
    }
};

GlobalHotkeys::GlobalHotkeys() : _impl(std::make_shared<Impl>()) {
    if (!_impl->connection.valid())
        throw HotkeysNotPresent(x11::DisplayConnection::failure_reason());
    _impl->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_impl->wake_fd < 0) throw HotkeysNotPresent("cannot create the hotkey thread's wake-up");
    const unsigned num_lock = num_lock_mask(_impl->connection.get());
    _impl->lock_variants[2] = num_lock;
    _impl->lock_variants[3] = num_lock | LockMask;
    _thread = std::make_unique<StageThread>("Hotkeys");
    _thread->start([impl = _impl](const std::atomic<bool>& stop) { impl->serve(stop); });
}

GlobalHotkeys::~GlobalHotkeys() {
    if (!_thread) return;
    _thread->request_stop();
    _impl->wake();
    // A thread that does not come back keeps its own share of the facility.
    _thread->join_within(std::chrono::duration<double>(STOP_WAIT).count());
}

void GlobalHotkeys::add(const std::string& combination, std::function<void()> action) {
    const HotkeyCombination parsed = parse_hotkey_combination(combination);
    Binding binding;
    binding.modifiers = (parsed.ctrl ? ControlMask : 0u) | (parsed.shift ? ShiftMask : 0u) |
                        (parsed.alt ? Mod1Mask : 0u) | (parsed.super ? Mod4Mask : 0u);
    const std::string& key_name = parsed.key;
    Display* display = _impl->connection.get();
    const KeySym symbol = key_name.empty() ? NoSymbol : XStringToKeysym(key_name.c_str());
    std::lock_guard<std::mutex> lock(_impl->mutex);
    binding.key = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
    if (binding.key == 0)
        throw std::invalid_argument("hotkey \"" + combination + "\": no such key on this keyboard");

    x11::ErrorTrap trap(display);
    const Window root = _impl->connection.root();
    for (unsigned variant : _impl->lock_variants)
        XGrabKey(display, binding.key, binding.modifiers | variant, root, False, GrabModeAsync,
                 GrabModeAsync);
    if (int error = trap.sync(); error != 0) {
        for (unsigned variant : _impl->lock_variants)
            XUngrabKey(display, binding.key, binding.modifiers | variant, root);
        trap.sync();
        _impl->wake();
        throw HotkeyRefused(error == BadAccess
                                ? combination + " is taken by another program"
                                : combination + " was refused: " + x11::error_text(display, error));
    }
    binding.action = std::move(action);
    _impl->bindings.push_back(std::move(binding));
    _impl->wake();  // events read during the sync wait in Xlib's queue
}

}  // namespace qex
