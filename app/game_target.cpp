// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/game_target.hpp"

namespace qex {

// Turns a GameTarget into its display text, its capture arguments and a stored word, and turns
// such a word back into a kind. The window's details are used only for Kind::Window.
std::string target_label(const GameTarget& target) {
    switch (target.kind) {
    case GameTarget::Kind::Demo:
        return "Demo (synthetic frames)";
    case GameTarget::Kind::WholeScreen:
        return "Whole screen";
    case GameTarget::Kind::PickWithMouse:
        return "Pick with the mouse";
    case GameTarget::Kind::Window:
        break;
    }
    const TopLevelWindow& w = target.window;
    std::string label = w.title.empty() ? "(untitled)" : w.title;
    if (!w.app_class.empty()) label += " - " + w.app_class;
    // An 800 x 600 window titled "Notes" with no class gives "Notes (800 x 600)".
    label += " (" + std::to_string(w.width) + " x " + std::to_string(w.height) + ")";
    return label;
}

std::vector<std::string> target_arguments(const GameTarget& target) {
    switch (target.kind) {
    case GameTarget::Kind::PickWithMouse:
        return {"--pick"};
    case GameTarget::Kind::Window:
        return {"--window-id", std::to_string(target.window.id)};
    case GameTarget::Kind::Demo:
    case GameTarget::Kind::WholeScreen:
        // The demo yields the same empty list as the whole screen, so callers must tell them apart
        // by kind.
        break;
    }
    return {};
}

std::string target_kind_word(GameTarget::Kind kind) {
    switch (kind) {
    case GameTarget::Kind::Demo:
        return "demo";
    case GameTarget::Kind::PickWithMouse:
        return "pick";
    case GameTarget::Kind::Window:
        return "window";
    case GameTarget::Kind::WholeScreen:
        break;
    }
    return "screen";
}

// Matching is exact, so "Demo" or an empty word gives the whole screen. "window" restores only the
// kind, not which window.
GameTarget::Kind target_kind_of(const std::string& word) {
    if (word == "demo") return GameTarget::Kind::Demo;
    if (word == "pick") return GameTarget::Kind::PickWithMouse;
    if (word == "window") return GameTarget::Kind::Window;
    return GameTarget::Kind::WholeScreen;
}

}  // namespace qex
