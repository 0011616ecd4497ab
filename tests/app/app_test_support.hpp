// SPDX-License-Identifier: GPL-3.0-or-later
// Test helpers for the Qt side of the app tests: one QApplication on the offscreen platform for
// the whole test program, and waiting while Qt processes its events.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <functional>
#include <memory>
#include <string>

#include "engine_test_support.hpp"

namespace qex::test {

// The offscreen QApplication, made once before the first test.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Nothing a test does is remembered in the user's own settings.
        _settings_home = make_settings_home();
        setenv("XDG_CONFIG_HOME", _settings_home.c_str(), 1);
        static int argc = 1;
        static char name[] = "app_tests";
        static char* argv[] = {name, nullptr};
        _app = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override {
        // A panel stopped while its engine was loading left the worker to finish alone (the
        // program ends with _Exit then); a test program waits for it instead, so that no worker
        // is inside the runtime while the process runs its static destructors.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (DemoPipeline::outstanding_workers() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(DemoPipeline::outstanding_workers(), 0) << "an engine worker never ended";
        _app.reset();
        if (!_settings_home.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(_settings_home, ignored);
        }
    }

private:
    static std::string make_settings_home() {
        char pattern[] = "/tmp/corvanta-settings-XXXXXX";
        const char* dir = mkdtemp(pattern);
        if (!dir) throw std::runtime_error("cannot make a settings folder in /tmp");
        return dir;
    }
    std::string _settings_home;
    std::unique_ptr<QApplication> _app;
};

// Processes Qt events until `done` holds or `timeout_ms` passes; returns `done()`.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 120000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms) return false;
        QTest::qWait(5);
    }
    return true;
}

}  // namespace qex::test
