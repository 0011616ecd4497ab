// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/run_settings.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <toml++/toml.h>

#include "core/text_format.hpp"
#include "platform/bounded_file.hpp"
#include "platform/durable_file.hpp"
#include "platform/user_dirs.hpp"

namespace qex {

namespace {

// Turns run settings into TOML text and back, and finds, reads and writes the files that hold
// them. Loading goes from a profile name to a file, to text of bounded size, to parse_settings,
// which starts from default settings and replaces a field only when its key holds a usable value.
// Refused files, syntax errors and bad values become warnings returned beside the settings. Saving
// formats the settings and replaces the whole file. Key and flow names must agree in both
// directions, because what is written here is read back here.
const std::set<std::string> TOP_KEYS = {"multiplier", "flow", "frame_path", "generate_above_45", "cap_fps",
                                        "hud", "start_minimised", "hotkeys"};
const std::set<std::string> HOTKEY_KEYS = {"toggle", "stats", "quit"};

// What a settings file may be before it is parsed at all: a few hundred bytes are written, and
// the parser recurses once per part of a dotted key (a.a.a... = 1 of some thousand parts ran it
// out of stack).
constexpr std::size_t MAX_SETTINGS_BYTES = 64 * 1024;
// The keys read below have at most two parts (hotkeys.toggle), so only foreign keys can come near
// this limit.
constexpr int MAX_KEY_PARTS = 8;
// Unknown keys named in their one warning; the rest are counted.
constexpr std::size_t UNKNOWN_KEYS_NAMED = 5;

// The most parts of one key in `text` (a.b.c = 1, [a.b.c], { a.b = 1 }), counted outside strings
// and comments, stopping once more than `limit` are seen.
int deepest_key(const std::string& text, int limit) {
    // One pass over the characters with a few counters and no recursion, so stack use does not
    // grow with the text. In a.b.c = 1 the two dots raise parts from 1 to 3, and the equals sign
    // ends the key, so a dot in a plain value such as 1.5 is not counted.
    int deepest = 0;
    int parts = 1;       // of the key being read
    bool in_key = true;  // at the start of a line, in a table header, after { or , in an inline table
    int inline_depth = 0;  // inline tables (and arrays) open around the current position
    std::size_t i = 0;
    const std::size_t n = text.size();
    // Moves i past the string starting there, single or triple quoted, so that dots, brackets and
    // # inside it have no effect. A one-line string left open ends at its newline, which the main
    // loop then sees and uses to start a new key.
    auto skip_string = [&](char quote) {
        const bool multi = text.compare(i, 3, std::string(3, quote)) == 0;
        i += multi ? 3 : 1;
        while (i < n) {
            // Only double-quoted strings have escapes; between single quotes a backslash is
            // ordinary text. A backslash as the last character takes i to n + 1, so the loops must
            // test i < n before they read.
            if (quote == '"' && text[i] == '\\') { i += 2; continue; }
            if (multi ? text.compare(i, 3, std::string(3, quote)) == 0 : text[i] == quote) {
                i += multi ? 3 : 1;
                return;
            }
            if (!multi && text[i] == '\n') return;
            ++i;
        }
    };
    while (i < n && deepest <= limit) {
        const char c = text[i];
        if (c == '"' || c == '\'') { skip_string(c); continue; }
        if (c == '#') {
            while (i < n && text[i] != '\n') ++i;
            continue;
        }
        // An array may span lines, so a newline within open brackets does not start a new key.
        if (c == '\n' && inline_depth == 0) {
            in_key = true;
            parts = 1;
        } else if (c == '.' && in_key) {
            deepest = std::max(deepest, ++parts);
        } else if (c == '=') {
            in_key = false;
        } else if (c == '{') {
            ++inline_depth;
            in_key = true;
            parts = 1;
        } else if (c == '[') {
            // [a.b] at the start of a line is a header and is not counted as depth, so the newline
            // after it resets the state; [[a.b]] comes here twice. In k = [1, 2] the equals sign
            // has already cleared in_key, so the bracket opens an array.
            if (in_key && inline_depth == 0) parts = 1;  // a table header: its name is a key
            else ++inline_depth;
        } else if (c == ']' || c == '}') {
            // The closing bracket of a header arrives at depth 0, as its opening one was not
            // counted; the depth must not go negative.
            if (inline_depth > 0) --inline_depth;
        } else if (c == ',' && inline_depth > 0) {
            // The next key of an inline table may follow. Array elements are treated alike, so the
            // 2.5 in [1.5, 2.5] counts as two parts, far below the limit.
            in_key = true;
            parts = 1;
        }
        ++i;
    }
    return std::max(deepest, 1);
}

// "unknown key a ignored", or for many: "unknown keys a, b, c, d, e and 995 more ignored".
std::string unknown_keys_warning(const std::vector<std::string>& keys) {
    // Expects at least one key; parse_settings calls it only for a non-empty list.
    if (keys.size() == 1) return "unknown key " + keys[0] + " ignored";
    std::string named;
    for (std::size_t k = 0; k < keys.size() && k < UNKNOWN_KEYS_NAMED; ++k) named += (k ? ", " : "") + keys[k];
    // One printf pattern rather than short pieces, which the compiler stores as immediates that
    // a spelling check of the binary then reads as cut words.
    if (keys.size() > UNKNOWN_KEYS_NAMED) named += strprintf(" and %zu more", keys.size() - UNKNOWN_KEYS_NAMED);
    return "unknown keys " + named + " ignored";
}

// The settings files' names of the flow backends; "network" and "classical" are what files
// written before the hybrid backend hold.
const std::pair<const char*, FlowBackend> FLOW_SETTINGS[] = {
    {"classical", FlowBackend::Dis}, {"network", FlowBackend::Model}, {"hybrid", FlowBackend::Hybrid}};

// Reads single values out of a parsed table into fields that already hold their defaults. A
// missing key leaves the field alone silently; an unusable value leaves it alone and adds a
// warning naming the value kept. The table and the warnings list are held by reference and must
// outlive the reader.
class Reader {
public:
    Reader(const toml::table& table, const std::string& source, std::vector<std::string>& warnings)
        : _table(table), _source(source), _warnings(warnings) {}

    void warn(const std::string& what) { _warnings.push_back("[Settings] " + _source + ": " + what); }

    void integer(const char* key, int& target, int low, int high, const std::vector<int>& allowed = {}) {
        const toml::node* node = _table.get(key);
        if (!node) return;
        // value_exact does not convert, so 2.0 or "2" is refused for an integer. The range is
        // checked on the 64-bit value, before it is narrowed to int, so a huge number cannot wrap
        // into range.
        const auto value = node->value_exact<int64_t>();
        const bool in_range = value && *value >= low && *value <= high;
        bool ok = in_range;
        if (ok && !allowed.empty()) {
            ok = false;
            for (int a : allowed) ok = ok || a == *value;
        }
        if (ok) target = int(*value);
        else bad(key, *node, target);
    }
    void boolean(const char* key, bool& target) {
        const toml::node* node = _table.get(key);
        if (!node) return;
        if (const auto value = node->value_exact<bool>()) target = *value;
        else warn(std::string("bad value for ") + key + " (true or false); using " + (target ? "true" : "false"));
    }
    // Takes the table as an argument because the hotkeys sit in a nested one; label gives the full
    // dotted name for the warning.
    void text(const toml::table& table, const char* key, std::string& target, const char* label) {
        const toml::node* node = table.get(key);
        if (!node) return;
        const auto value = node->value_exact<std::string>();
        if (value && !value->empty() && value->find(' ') == std::string::npos) target = *value;
        else warn(std::string("bad value for ") + label + "; using \"" + target + "\"");
    }
    // A text value that `parse` reads (nullopt: none of the values `allowed` lists); `name`
    // spells the value kept instead.
    template <class T, class Parse, class Name>
    void choice(const char* key, T& target, Parse parse, Name name, const char* allowed) {
        const toml::node* node = _table.get(key);
        if (!node) return;
        const auto value = node->value_exact<std::string>();
        // A value that is not a string and a string that parse does not know both end as nullopt
        // and share one warning.
        if (const auto parsed = value ? parse(*value) : std::nullopt) target = *parsed;
        else warn(std::string("bad value for ") + key + " (" + allowed + "); using \"" + name(target) + "\"");
    }
    // visit hands over the node in its concrete type, so whatever was written, of any TOML type,
    // can be shown in the warning.
    void bad(const char* key, const toml::node& node, int fallback) {
        std::ostringstream shown;
        node.visit([&](auto&& value) { shown << value; });
        warn(std::string("bad value ") + shown.str() + " for " + key + "; using " + std::to_string(fallback));
    }

private:
    const toml::table& _table;
    std::string _source;
    std::vector<std::string>& _warnings;
};

}  // namespace

// The inverse of the table lookup in parse_flow_setting; the pointer refers to a string literal
// and stays valid.
const char* flow_setting_name(FlowBackend backend) {
    for (const auto& [name, b] : FLOW_SETTINGS)
        if (b == backend) return name;
    return "?";
}

// Names used in settings files come first, then whatever parse_flow_backend accepts.
std::optional<FlowBackend> parse_flow_setting(const std::string& text) {
    for (const auto& [name, b] : FLOW_SETTINGS)
        if (text == name) return b;
    return parse_flow_backend(text);
}

LoadedSettings parse_settings(const std::string& text, const std::string& source) {
    LoadedSettings out;
    RunSettings& s = out.settings;
    // Repeated here although load_settings_file bounds its read, since text can also be passed in
    // directly. Exactly 65536 bytes still pass.
    if (text.size() > MAX_SETTINGS_BYTES) {
        out.warnings.push_back("[Settings] " + source + ": larger than " + size_limit_text(MAX_SETTINGS_BYTES) +
                               "; using the defaults");
        return out;
    }
    // Must come before toml::parse, whose recursion this check limits. Counting stops just past
    // the limit, so the warning says "more than" and gives no exact number.
    if (deepest_key(text, MAX_KEY_PARTS) > MAX_KEY_PARTS) {
        out.warnings.push_back("[Settings] " + source + ": a key of more than " + std::to_string(MAX_KEY_PARTS) +
                               " parts; using the defaults");
        return out;
    }
    toml::table table;
    try {
        // On a syntax error nothing has been stored in s yet, so the result is the complete
        // defaults, not a half-read file.
        table = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        out.warnings.push_back("[Settings] " + source + ": not readable (" + std::string(e.description()) +
                               ", line " + std::to_string(e.source().begin.line) + "); using the defaults");
        return out;
    }
    Reader read(table, source, out.warnings);
    std::vector<std::string> unknown;
    // A key newly read below must also be added to TOP_KEYS or HOTKEY_KEYS, or it would take
    // effect and still be reported as ignored.
    for (const auto& [key, node] : table)
        if (TOP_KEYS.count(std::string(key.str())) == 0) unknown.push_back(std::string(key.str()));
    if (const toml::table* hotkeys = table["hotkeys"].as_table())
        for (const auto& [key, value] : *hotkeys)
            if (HOTKEY_KEYS.count(std::string(key.str())) == 0) unknown.push_back("hotkeys." + std::string(key.str()));
    if (!unknown.empty()) read.warn(unknown_keys_warning(unknown));

    read.integer("multiplier", s.multiplier, 2, 4);
    read.choice("flow", s.flow, parse_flow_setting, flow_setting_name, "\"classical\", \"network\" or \"hybrid\"");
    read.choice("frame_path", s.frame_path, parse_frame_path, frame_path_name, "\"game\" or \"fixed\"");
    read.boolean("generate_above_45", s.generate_above_45);
    read.integer("cap_fps", s.cap_fps, 0, 1000);
    read.boolean("hud", s.hud);
    read.boolean("start_minimised", s.start_minimised);
    // Each hotkey is read on its own, so one bad value does not discard the other two.
    if (const toml::node* node = table.get("hotkeys")) {
        if (const toml::table* hotkeys = node->as_table()) {
            read.text(*hotkeys, "toggle", s.hotkey_toggle, "hotkeys.toggle");
            read.text(*hotkeys, "stats", s.hotkey_stats, "hotkeys.stats");
            read.text(*hotkeys, "quit", s.hotkey_quit, "hotkeys.quit");
        } else {
            read.warn("hotkeys is not a table; using the default hotkeys");
        }
        // One combination for two actions would do both at once (or only one of them).
        const std::pair<const char*, std::string*> keys[] = {
            {"toggle", &s.hotkey_toggle}, {"stats", &s.hotkey_stats}, {"quit", &s.hotkey_quit}};
        // Compares without regard to letter case, so F9 and f9 count as the same key. The unsigned
        // char parameter matters: std::tolower is undefined for negative values, which bytes above
        // 127 can be as plain char.
        auto lower = [](std::string text) {
            std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            return text;
        };
        // Runs after all three reads, because a hotkey set in the file can also equal the default
        // of one that was left out. Starting at 1 with j below i compares each pair once, and the
        // first match ends both loops.
        bool repeated = false;
        for (size_t i = 1; i < std::size(keys) && !repeated; ++i)
            for (size_t j = 0; j < i && !repeated; ++j)
                if (lower(*keys[i].second) == lower(*keys[j].second)) {
                    read.warn("the same hotkey " + *keys[i].second + " for hotkeys." + keys[j].first + " and hotkeys." +
                              keys[i].first + "; using the default hotkeys");
                    repeated = true;
                }
        // All three go back together: restoring only one could make it collide with another that
        // came from the file.
        if (repeated) {
            const RunSettings defaults;
            s.hotkey_toggle = defaults.hotkey_toggle;
            s.hotkey_stats = defaults.hotkey_stats;
            s.hotkey_quit = defaults.hotkey_quit;
        }
    }
    return out;
}

// One value as TOML text, through toml++'s own serialiser: strings come out as basic strings
// in double quotes, escaped (quotes, backslashes, control characters), so any text a field holds
// reads back as itself; other UTF-8 is written as it is.
template <typename T>
std::string toml_value(T value) {
    // toml::value holds TOML's own types only, which is why callers pass int64_t for integers and
    // std::string for names.
    const toml::value<T> node(std::move(value));
    std::ostringstream out;
    out << toml::toml_formatter(node, toml::format_flags::allow_unicode_strings);
    return out.str();
}

// The top-level keys must be written before [hotkeys], since any key after that header would
// belong to the hotkeys table when read back.
std::string format_settings(const RunSettings& s) {
    std::ostringstream out;
    out << "# Corvanta run settings (edit freely; a bad value falls back to its default)\n"
        << "multiplier = " << toml_value<int64_t>(s.multiplier) << "          # frames shown per game frame: 2, 3 or 4\n"
        << "flow = " << toml_value<std::string>(flow_setting_name(s.flow))
        << "       # \"classical\" (OpenCV DIS), \"network\" (flow model) or \"hybrid\" (DIS refined)\n"
        << "frame_path = " << toml_value<std::string>(frame_path_name(s.frame_path))
        << "     # \"game\" (frames at the game's own size) or \"fixed\" (reduced to 960x540)\n"
        << "generate_above_45 = " << toml_value(s.generate_above_45)
        << "  # also generate while the game runs above 45 fps\n"
        << "cap_fps = " << toml_value<int64_t>(s.cap_fps) << "             # software cap on the game's rate, 0: none\n"
        << "hud = " << toml_value(s.hud) << "              # live figures on the shown frames\n"
        << "start_minimised = " << toml_value(s.start_minimised) << "  # the panel starts in the tray\n"
        << "\n[hotkeys]\n"
        << "toggle = " << toml_value(s.hotkey_toggle) << "\n"
        << "stats = " << toml_value(s.hotkey_stats) << "\n"
        << "quit = " << toml_value(s.hotkey_quit) << "\n";
    return out.str();
}

LoadedSettings load_settings_file(const std::filesystem::path& file, bool missing_is_warning) {
    std::string text;
    try {
        text = read_bounded_file(file.string(), MAX_SETTINGS_BYTES);
    } catch (const BoundedFileError& e) {
        LoadedSettings out;
        // Missing is recognised by the exact wording of the error, so this text must match the one
        // the reader throws. A missing file gives plain defaults, with a warning only if the
        // caller asked for one; other read errors are reported in either case.
        const bool missing = std::string(e.why()) == "no such file";
        if (!missing || missing_is_warning)
            out.warnings.push_back("[Settings] " + file.string() + ": " + (missing ? "cannot be read" : e.why()) +
                                   "; using the defaults");
        return out;
    }
    return parse_settings(text, file.string());
}

void save_settings_file(const std::filesystem::path& file, const RunSettings& settings,
                        const std::function<void()>& after_partial_write) {
    std::error_code ec;
    // With an error_code, a directory that cannot be created does not throw here; the write below
    // is attempted either way.
    std::filesystem::create_directories(file.parent_path(), ec);
    replace_file_durably(file, format_settings(settings), after_partial_write);
}

// Maps each byte outside ASCII letters, digits, dot, dash and underscore to an underscore, so a
// slash cannot lead into another directory: "My Game/2" becomes "My_Game_2". Different inputs can
// share a name, as "a b" and "a/b" do.
std::string profile_name_for(const std::string& app_class) {
    std::string name;
    for (char c : app_class) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '.' || c == '-' || c == '_';
        name += safe ? c : '_';
    }
    // Only the first dot is replaced, so "../x" becomes "_._x" and the names "." and ".." cannot
    // occur.
    if (!name.empty() && name[0] == '.') name[0] = '_';
    return name.empty() ? "default" : name;
}

// Maps the name itself, so callers may pass a raw class name; a name already mapped comes out
// unchanged.
std::filesystem::path profile_file(const std::string& name) {
    return settings_directory() / "profiles" / (profile_name_for(name) + ".toml");
}

LoadedSettings load_profile(const std::string& name) {
    std::filesystem::path file = profile_file(name);
    std::error_code ec;
    // A failed check counts as absent too. If the default profile is also missing,
    // load_settings_file returns the built-in defaults without a warning.
    if (!std::filesystem::exists(file, ec)) file = profile_file("default");
    return load_settings_file(file, false);
}

}  // namespace qex
