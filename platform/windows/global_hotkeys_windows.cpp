// SPDX-License-Identifier: GPL-3.0-or-later
// Global hotkeys on Windows: RegisterHotKey on a thread of the facility's own, whose message
// queue receives WM_HOTKEY. A registration is made by that thread (the one Windows delivers the
// hotkey to), which add() asks through a thread message and waits for; a combination another
// program holds is refused by RegisterHotKey (ERROR_HOTKEY_ALREADY_REGISTERED).

#include "platform/global_hotkeys.hpp"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/bounded_join.hpp"
#include "platform/hotkey_combination.hpp"
#include "platform/thread_name.hpp"
#include "platform/windows/win32_text.hpp"

namespace qex {

namespace {

// Turns key combinations into system-wide hotkeys and runs the caller's action on each press. The
// constructor starts a thread and waits for its id; add() stores the action, posts a pointer to
// its request to that thread and blocks until the answer comes back through a promise. Hotkey id n
// belongs to actions[n - 1], so the list and the thread's count of registrations must stay in
// step. Actions run on the hotkey thread, one after another. The destructor posts WM_QUIT, which
// ends the message loop and releases the hotkeys.
constexpr UINT REGISTER_MESSAGE = WM_APP + 1;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The virtual-key code of a key name as the X11 side reads them (a letter or digit, F1-F24 and
// the common named keys), 0 when there is none.
UINT virtual_key(const std::string& name) {
    const std::string key = lower(name);
    // The virtual-key codes of letters and digits equal their upper-case ASCII codes, so "a" gives
    // 0x41.
    if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0])))
        return UINT(std::toupper(static_cast<unsigned char>(key[0])));
    // A lone "f" was already taken as a letter above. "f13" gives VK_F1 + 12, while "f0" and "f25"
    // match nothing in the table either and end as 0.
    if (key.size() >= 2 && key[0] == 'f' && std::all_of(key.begin() + 1, key.end(), ::isdigit)) {
        const int n = std::stoi(key.substr(1));
        if (n >= 1 && n <= 24) return UINT(VK_F1 + n - 1);
    }
    static const std::pair<const char*, UINT> named[] = {
        {"space", VK_SPACE},     {"tab", VK_TAB},         {"return", VK_RETURN},     {"escape", VK_ESCAPE},
        {"home", VK_HOME},       {"end", VK_END},         {"insert", VK_INSERT},     {"delete", VK_DELETE},
        {"prior", VK_PRIOR},     {"page_up", VK_PRIOR},   {"next", VK_NEXT},         {"page_down", VK_NEXT},
        {"left", VK_LEFT},       {"right", VK_RIGHT},     {"up", VK_UP},             {"down", VK_DOWN},
        {"pause", VK_PAUSE},     {"print", VK_SNAPSHOT},  {"scroll_lock", VK_SCROLL}, {"backspace", VK_BACK},
    };
    for (const auto& [text, code] : named)
        if (key == text) return code;
    return 0;
}

// Lives on the stack of add(); the hotkey thread may use the pointer only until it sets the
// result, since add() returns after that.
struct Registration {
    UINT modifiers = 0;
    UINT key = 0;
    std::promise<DWORD> result;  // 0, or the error RegisterHotKey left
};

}  // namespace

struct GlobalHotkeys::Impl {
    std::thread thread;
    DWORD thread_id = 0;
    std::mutex mutex;  // guards the actions
    std::vector<std::function<void()>> actions;  // by hotkey id
    // These three let the destructor wait for the end of run() with a time limit, which a plain
    // join cannot do.
    std::mutex finished_mutex;
    std::condition_variable finished_changed;
    bool finished = false;

    void run(std::promise<DWORD>& started) {
        set_current_thread_name("Hotkeys");
        MSG message;
        // Must come before the id is handed out: posting to a thread that has no message queue
        // fails.
        PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // makes the queue
        started.set_value(GetCurrentThreadId());
        int registered = 0;
        // GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the loop.
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            if (message.message == REGISTER_MESSAGE) {
                auto* request = reinterpret_cast<Registration*>(message.lParam);
                // With no window given, WM_HOTKEY arrives in this thread's own queue. A refused id
                // is tried again for the next request, so the ids in use run from 1 without gaps.
                // MOD_NOREPEAT keeps a held key from firing repeatedly.
                const BOOL ok = RegisterHotKey(nullptr, registered + 1, request->modifiers | MOD_NOREPEAT, request->key);
                if (ok) ++registered;
                request->result.set_value(ok ? 0 : GetLastError());
            } else if (message.message == WM_HOTKEY) {
                std::function<void()> action;
                {
                    std::lock_guard lock(mutex);
                    // Id 1 is index 0; an id of 0 would wrap to a huge index and fail the range
                    // check.
                    const size_t index = size_t(message.wParam) - 1;
                    if (index < actions.size()) action = actions[index];
                }
                // The action was copied so that it runs without the lock held, and add() can store
                // another one meanwhile.
                if (!action) continue;
                try {
                    action();
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "Exception in thread Hotkeys: %s\n", e.what());
                }
            }
        }
        for (int id = 1; id <= registered; ++id) UnregisterHotKey(nullptr, id);
        std::lock_guard lock(finished_mutex);
        finished = true;
        finished_changed.notify_all();
    }
};

GlobalHotkeys::GlobalHotkeys() : _impl(std::make_shared<Impl>()) {
    std::promise<DWORD> started;
    auto started_id = started.get_future();
    // The thread holds its own share of the state, which therefore outlives this object if the
    // bounded wait in the destructor gives up.
    _impl->thread = std::thread([impl = _impl, &started] { impl->run(started); });
    _impl->thread_id = started_id.get();
}

GlobalHotkeys::~GlobalHotkeys() {
    PostThreadMessageW(_impl->thread_id, WM_QUIT, 0, 0);
    join_within(_impl->thread, _impl->finished_mutex, _impl->finished_changed, _impl->finished, STOP_WAIT);
}

void GlobalHotkeys::add(const std::string& combination, std::function<void()> action) {
    const HotkeyCombination parsed = parse_hotkey_combination(combination);
    Registration request;
    request.modifiers = (parsed.ctrl ? MOD_CONTROL : 0u) | (parsed.shift ? MOD_SHIFT : 0u) |
                        (parsed.alt ? MOD_ALT : 0u) | (parsed.super ? MOD_WIN : 0u);
    // A missing key and an unknown key name both become 0 and are rejected before anything is
    // stored or posted.
    request.key = parsed.key.empty() ? 0 : virtual_key(parsed.key);
    if (request.key == 0) throw std::invalid_argument("hotkey \"" + combination + "\": no such key on this keyboard");
    {
        // The action is in place before the key can be pressed.
        std::lock_guard lock(_impl->mutex);
        _impl->actions.push_back(std::move(action));
    }
    auto result = request.result.get_future();
    if (!PostThreadMessageW(_impl->thread_id, REGISTER_MESSAGE, 0, reinterpret_cast<LPARAM>(&request)))
        throw HotkeysNotPresent("the hotkey thread does not take requests: " + win32::error_text(GetLastError()));
    // Blocks until the hotkey thread has handled the request, so an action must not call add(): it
    // would wait for the thread it runs on.
    const DWORD error = result.get();
    if (error != 0) {
        std::lock_guard lock(_impl->mutex);
        // Takes back the action stored above, so that the next successful registration again
        // matches its index; this relies on it still being the last one.
        _impl->actions.pop_back();
        throw HotkeyRefused(error == ERROR_HOTKEY_ALREADY_REGISTERED
                                ? combination + " is taken by another program"
                                : combination + " was refused: " + win32::error_text(error));
    }
}

}  // namespace qex
