// The program's update road on Windows, as far as Wine runs it: the update task's own cycle on the
// recording shell, against the stand-in service this test build trusts (started by
// tests/win_installer/run.sh), with the real engine: the manifest, the download, the signature
// check and the install, which hands over to the installer.
//   kv_win_update_road <state folder> <installed program> <scenario>
// Scenarios:
//   yes      the cycle downloads and asks; Yes installs, and the shell is asked to end
//   exit     No; then the install that the application's exit runs
//   tamper   after the download one byte of the kept package changes; Yes installs nothing
// Prints the update log's messages ("log: ..."), the shell's calls ("call: ..."), and what it
// saw ("asked", "exit asked"); run.sh judges them, and what the installer then did.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/package_files.hpp"
#include "platform/win/win.text.hpp"
#include "shell/app.hpp"
#include "support/recording_shell.hpp"
#include "support/run_sync.hpp"
#include "update/install.hpp"
#include "update/update_task.hpp"

namespace fs = std::filesystem;

namespace {

// Flips one byte in the middle of `file`, in place: the name, size and dates stay.
bool change_one_byte(const fs::path& file) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    if (!f) return false;
    f.seekg(0, std::ios::end);
    const auto size = static_cast<std::streamoff>(f.tellg());
    if (size < 2) return false;
    f.seekg(size / 2);
    char c = 0;
    f.read(&c, 1);
    f.seekp(size / 2);
    c = static_cast<char>(c ^ 0x20);
    f.write(&c, 1);
    return bool(f);
}

bool log_has(const fs::path& state, const std::string& text) {
    std::ifstream in(state / "logs" / "update.log", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str().find(text) != std::string::npos;
}

void print_log(const fs::path& state) {
    std::ifstream in(state / "logs" / "update.log", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // "<seconds> v<version> <message>"
        const auto first = line.find(' ');
        const auto second = first == std::string::npos ? first : line.find(' ', first + 1);
        std::printf("log: %s\n",
                    second == std::string::npos ? line.c_str() : line.c_str() + second + 1);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: kv_win_update_road <state folder> <installed program> "
                     "<yes|exit|tamper>\n");
        return 2;
    }
    const fs::path state = argv[1];
    const fs::path program = argv[2];
    const std::string scenario = kv::win::to_utf8(argv[3]).value_or("");

    kv::test::RecordingShell shell;
    kv::Runtime runtime{2, 2};
    kv::App app{shell, runtime, kv::Folders{state / "config", state}};
    kv::UpdaterSettings settings = kv::update_settings(app);
    settings.program = program;

    // As the program's start does: what an earlier run downloaded or left half made goes first.
    kv::test::run_sync(runtime, kv::prepare_updates(app, settings));
    kv::test::run_sync(runtime, kv::update_cycle(app, settings));
    shell.drain_ui();
    const auto pending = app.pending_update->with([](kv::PendingUpdate& p) { return p.update; });
    if (!shell.questions.empty()) std::printf("asked\n");

    auto exit_asked = [&] { return shell.exit_code.has_value(); };
    if (pending && !shell.questions.empty()) {
        if (scenario == "tamper" && !change_one_byte(pending->package_path)) {
            std::printf("cannot change %s\n", kv::path_text(pending->package_path).c_str());
        }
        if (scenario == "exit") {
            shell.questions.at(0).answer(false);
            kv::install_pending_update(app, false, settings);
        } else {
            shell.questions.at(0).answer(true);
            // The install runs on the blocking pool: it either asks the UI thread for the exit or
            // writes why it failed.
            auto over = [&] { return exit_asked() || log_has(state, "install error: "); };
            shell.run_ui_until(over, 30000);
            shell.drain_ui();
        }
    }
    if (exit_asked()) std::printf("exit asked %d\n", *shell.exit_code);
    for (const auto& call : shell.calls) std::printf("call: %s\n", call.c_str());
    runtime.stop();
    print_log(state);
    std::fflush(stdout);
    return 0;
}
