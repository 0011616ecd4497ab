// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/launcher.hpp"

#include "core/base_dir.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "app/gui_application.hpp"
#include "core/help_format.hpp"
#include "app/demo_engine.hpp"

namespace qex {

namespace {

const std::string RULE(60, '=');

}  // namespace

void print_banner(std::ostream& out) {
    out << "\n"
        << "    " << RULE << "\n"
        << "      CORVANTA v" << VERSION << "\n"
        << "    " << RULE << "\n"
        << "    " << "\n";
    out.flush();
}

void print_config(const LaunchConfig& config, std::ostream& out) {
    out << "[CONFIG] " << config.label << "\n"
        << "[CONFIG] DLL: " << (config.dll_enabled ? "True" : "False") << "\n";
    out.flush();
}

PipelineLevel choose_level(const LaunchConfig& config, const UltraBringUp& bring_up,
                           std::ostream& out) {
    if (config.pipeline != "v5") return PipelineLevel::Turbo;
    if (bring_up) {
        try {
            const UltraChainResult result = bring_up();
            if (result.available) {
                out << "[CORVANTA] Pipeline: V5 (" << result.device_name << ")\n";
                out.flush();
                return PipelineLevel::Ultra;
            }
            out << "[CORVANTA] V5 init failed, fallback to V4\n";
            out.flush();
            return PipelineLevel::Turbo;
        } catch (const std::exception&) {
            // The component is there but cannot be brought up: same as missing.
        }
    }
    out << "[CORVANTA] V5 not available, fallback to V4\n";
    out.flush();
    return PipelineLevel::Turbo;
}

int run_launcher(int argc, char** argv) {
    // Nothing to fix up front: every component finds the base directory by itself, from the
    // running executable's path (base_directory()), so they all agree on it.
    print_banner(std::cout);

    CLI::App cli{"Corvanta - Main Entry Point", "corvanta"};
    qex::use_help_format(cli);
    try {
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << cli.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << "Usage: corvanta [-h]\n" << "corvanta: error: " << e.what() << "\n";
        return 2;
    }

    const LaunchConfig config = full_config();
    print_config(config, std::cout);
    const PipelineLevel level = choose_level(config, default_ultra_bring_up(), std::cout);

    // Without the program's own directory (no /proc to read it from) there are no models, no
    // qex to start and no native library: one line, as qex gives it, instead of the panel
    // failing on its first look for a file.
    try {
        (void)base_directory();
    } catch (const BaseDirectoryUnknown& e) {
        std::cout << "[FATAL] Models not found: " << e.what() << std::endl;
        return 1;
    }
    const int status = create_gui(level, config);

    // A demo worker still inside a model load when the window closed was left to finish on its
    // own. The process ends here without running static destructors (the inference runtime's
    // environment among them) under that thread; the system reclaims what it holds.
    if (DemoPipeline::outstanding_workers() > 0) {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

}  // namespace qex
