// SPDX-License-Identifier: GPL-3.0-or-later
// What the panel works on when switched on: the demo engine on synthetic frames, or the real
// pipeline over the whole screen, over a window picked with the mouse, or over one of the open
// top-level windows; and the qex arguments that select it.
#pragma once

#include <string>
#include <vector>

#include "platform/window_list.hpp"

namespace qex {

struct GameTarget {
    enum class Kind { Demo, WholeScreen, PickWithMouse, Window };
    Kind kind = Kind::WholeScreen;
    TopLevelWindow window;  // Kind::Window only

    static GameTarget demo() { return {Kind::Demo, {}}; }
    static GameTarget whole_screen() { return {Kind::WholeScreen, {}}; }
    static GameTarget pick_with_mouse() { return {Kind::PickWithMouse, {}}; }
    static GameTarget of_window(const TopLevelWindow& window) { return {Kind::Window, window}; }

    bool real() const { return kind != Kind::Demo; }
};

// The text the panel shows for it: "Demo (synthetic frames)", "Whole screen", "Pick with the
// mouse", or "Title - Class (W x H)".
std::string target_label(const GameTarget& target);

// qex's arguments that aim the capture at it (none for the whole screen).
std::vector<std::string> target_arguments(const GameTarget& target);

// The word a remembered choice is stored as: "demo", "screen", "pick", "window".
std::string target_kind_word(GameTarget::Kind kind);
// The kind of a stored word; the whole screen for anything else.
GameTarget::Kind target_kind_of(const std::string& word);

}  // namespace qex
