// An application assembled on the recording shell, with a real runtime and its own temp folders.
#pragma once

#include <filesystem>
#include <random>
#include <string>

#include "base/runtime.hpp"
#include "shell/app.hpp"
#include "support/recording_shell.hpp"

namespace kv::test {

inline std::filesystem::path make_temp_dir() {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() /
               ("kv-unit-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

struct TestApp {
    std::filesystem::path dir = make_temp_dir();
    RecordingShell shell;
    // The app outlives the runtime: tasks the runtime drops when it goes still let go of what
    // they hold in the app. The app only keeps a reference to the runtime, made before it.
    App app{shell, runtime, Folders{dir / "config", dir / "state"}};
    Runtime runtime{2, 2};

    // Nothing listens on port 1. A test that does not hand its own stand-in to what it calls must
    // never reach the test build's service port: another suite's stand-in may be listening there.
    TestApp() { app.service.base = "https://127.0.0.1:1"; }

    ~TestApp() {
        runtime.stop();
        shell.discard_ui();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace kv::test
