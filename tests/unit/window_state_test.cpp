// The window state file: read only when it is a plain file, and no temporary file left behind.
#include "platform/window_state.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr const char* state_file = ".window-state.json";

// What the folder holds, by name.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

#ifndef _WIN32
// Loads on another thread, so that a load that blocks fails the test instead of hanging it.
bool loads_promptly(WindowStateStore& store, const fs::path& fifo_to_unblock = {}) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([&store, done] {
        store.load();
        done->set_value();
    }).detach();
    if (finished.wait_for(5s) == std::future_status::ready) return true;
    // Let the stuck reader go: a writer that opens and closes gives it an end of file.
    if (!fifo_to_unblock.empty()) {
        const int fd = ::open(fifo_to_unblock.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    finished.wait();
    return false;
}

#endif

TEST(WindowState, RoundTripsAPlainFile) {
    TempDir dir;
    WindowStateStore store(dir / state_file);
    WindowState s;
    s.width = 1300;
    s.height = 900;
    s.x = 10;
    s.y = 20;
    s.has_position = true;
    s.maximized = true;
    store.put("main", s);
    store.save();
    WindowStateStore again(dir / state_file);
    again.load();
    ASSERT_TRUE(again.get("main"));
    EXPECT_EQ(again.get("main")->width, 1300);
    EXPECT_TRUE(again.get("main")->maximized);
    // No temporary file stays beside it.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{state_file});
}

#ifndef _WIN32
// FIFOs and devices are Linux's; tests/windows has the Windows side.
TEST(WindowState, AnythingButAPlainFileIsNotRead) {
    TempDir dir;
    const fs::path file = dir / state_file;
    const std::string good = R"({"main":{"width":1300,"height":900}})";
    write_file(dir / "real.json", good);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool read;
    };
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, false},
        {"a link to a FIFO",
         [&] {
             ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
             fs::create_symlink(dir / "pipe", file);
         },
         false},
        {"a folder", [&] { fs::create_directory(file); }, false},
        {"a device", [&] { fs::create_symlink("/dev/zero", file); }, false},
        {"a link to a plain file", [&] { fs::create_symlink(dir / "real.json", file); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(file, ec);
        fs::remove(dir / "pipe", ec);
        c.arrange();
        WindowStateStore store(file);
        const fs::path fifo = fs::is_fifo(fs::status(file, ec)) ? file : fs::path();
        ASSERT_TRUE(loads_promptly(store, fifo));
        EXPECT_EQ(store.get("main").has_value(), c.read);
    }
}

#endif

TEST(WindowState, AFailedSaveLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path file = dir / state_file;
    fs::create_directories(file / "inside");  // a folder where the file should be
    WindowStateStore store(file);
    WindowState s;
    s.width = 800;
    s.height = 600;
    store.put("main", s);
    store.save();
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{state_file});
}

}  // namespace
}  // namespace kv
