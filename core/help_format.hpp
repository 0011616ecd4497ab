// SPDX-License-Identifier: GPL-3.0-or-later
// The layout of the programs' --help (and so of their manual pages, which help2man makes from
// it): CLI11's own puts "Excludes: --x" and "Needs: --y" between an option and its text, where
// they run into the help column. Here they end the option's text in words instead, and long texts
// are wrapped in the help column.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace qex {

class HelpFormatter : public CLI::Formatter {
public:
    // Help lines no wider than this, the option column included.
    static constexpr size_t WIDTH = 100;

    HelpFormatter() { column_width(30); }

    std::string make_option_opts(const CLI::Option* opt) const override {
        std::string out;
        if (!opt->get_option_text().empty()) return " " + opt->get_option_text();
        if (opt->get_type_size() == 0) return out;
        if (!opt->get_type_name().empty()) out += " " + get_label(opt->get_type_name());
        if (!opt->get_default_str().empty()) out += "=" + opt->get_default_str();
        // A type name such as "IN OUT" already says how many values are taken.
        if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) out += " ...";
        if (opt->get_required()) out += " " + get_label("REQUIRED");
        return out;
    }

    std::string make_option_desc(const CLI::Option* opt) const override {
        std::string text = opt->get_description();
        auto names = [](const auto& options) {
            std::string list;
            size_t i = 0;
            for (const CLI::Option* other : options) {
                list += (i == 0 ? "" : i + 1 == options.size() ? " or " : ", ") + other->get_name();
                ++i;
            }
            return list;
        };
        if (!opt->get_needs().empty()) text += " (only with " + names(opt->get_needs()) + ")";
        if (!opt->get_excludes().empty()) text += " (not with " + names(opt->get_excludes()) + ")";
        return wrapped(text, WIDTH - get_column_width());
    }

    // Breaks `text` at blanks into lines of at most `width` characters (a longer word stands
    // alone); CLI11 indents every line after a '\n' to the help column.
    static std::string wrapped(const std::string& text, size_t width) {
        std::string out, line;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find(' ', start);
            if (end == std::string::npos) end = text.size();
            const std::string word = text.substr(start, end - start);
            if (!line.empty() && line.size() + 1 + word.size() > width) {
                out += line + "\n";
                line.clear();
            }
            line += (line.empty() ? "" : " ") + word;
            start = end + 1;
        }
        return out + line;
    }
};

// Gives `app` the layout above.
inline void use_help_format(CLI::App& app) { app.formatter(std::make_shared<HelpFormatter>()); }

}  // namespace qex
