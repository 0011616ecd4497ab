// SPDX-License-Identifier: GPL-3.0-or-later
// The settings of a run of the real-time pipeline, kept per game as a profile: a small TOML
// file a person can edit, one per application class under the settings directory
// ($XDG_CONFIG_HOME/corvanta/profiles/<name>.toml), plus "default". The control panel writes
// them; qex --profile NAME and qex --config FILE read them.
//
//   multiplier = 2                 # frames shown per game frame: 2, 3 or 4
//   flow = "classical"             # "classical" (OpenCV DIS, qex's default), "network" (the flow
//                                  # model) or "hybrid" (DIS refined by the refinement model); qex's
//                                  # own spellings "dis" and "model" are read as well
//   frame_path = "game"            # "game" (frames at the game's own size) or "fixed" (the
//                                  # fixed 960 x 540 path, for comparison)
//   generate_above_45 = false      # generate frames also while the game runs above 45 fps
//   cap_fps = 0                    # software cap on the game's frame rate, 0: none (0-1000)
//   hud = true                     # live figures drawn on the shown frames
//   start_minimised = false        # the panel starts in the tray
//   [hotkeys]
//   toggle = "ctrl+shift+g"          # any text; written escaped as a TOML basic string
//   stats = "ctrl+shift+s"
//   quit = "ctrl+shift+q"
//
// A value of the wrong kind or out of range, an unknown key or a file that is no TOML at all
// gives a warning line and the default for what it concerns; reading never fails.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/flow_estimator.hpp"
#include "pipeline/frame_path.hpp"

namespace qex {

// The flow backend as a settings file spells it: "classical", "network" or "hybrid".
const char* flow_setting_name(FlowBackend backend);
// Those three, and qex --flow's names ("dis", "model", "hybrid"); nullopt for anything else.
std::optional<FlowBackend> parse_flow_setting(const std::string& text);

struct RunSettings {
    int multiplier = 2;
    FlowBackend flow = DEFAULT_FLOW_BACKEND;  // what qex runs without settings
    FramePath frame_path = DEFAULT_FRAME_PATH;
    bool generate_above_45 = false;
    int cap_fps = 0;
    bool hud = true;
    bool start_minimised = false;
    std::string hotkey_toggle = "ctrl+shift+g";
    std::string hotkey_stats = "ctrl+shift+s";
    std::string hotkey_quit = "ctrl+shift+q";

    bool operator==(const RunSettings&) const = default;
};

struct LoadedSettings {
    RunSettings settings;
    std::vector<std::string> warnings;  // one line each, naming the source
};

// Reads settings from TOML text; `source` names it in the warnings.
LoadedSettings parse_settings(const std::string& text, const std::string& source);
// The TOML text of `settings` (every key, with comments).
std::string format_settings(const RunSettings& settings);

// Reads a settings file. A missing file gives the defaults, with a warning only when
// `missing_is_warning`.
LoadedSettings load_settings_file(const std::filesystem::path& file, bool missing_is_warning = true);

// Writes a settings file atomically: the text goes to a temporary file beside it, is flushed
// to the disk, and is renamed over the old file, so that a crash at any moment leaves either
// the old file or the new one, whole. Creates the directory. Throws std::runtime_error.
// `after_partial_write` (tests) runs when half of the text has been written.
void save_settings_file(const std::filesystem::path& file, const RunSettings& settings,
                        const std::function<void()>& after_partial_write = {});

// The profile name for an application class: letters, digits, '.', '-' and '_' kept, anything
// else made '_', no leading '.'; "default" for an empty class. A name never leaves the
// profiles directory.
std::string profile_name_for(const std::string& app_class);
// settings directory / "profiles" / "<name>.toml"; the name is made safe as above.
std::filesystem::path profile_file(const std::string& name);

// The settings of profile `name`: its file, or, while a game has no profile of its own yet,
// the "default" profile's file, or the built-in defaults. No warning for missing files.
LoadedSettings load_profile(const std::string& name);

}  // namespace qex
