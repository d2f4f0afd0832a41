// The file functions on Windows: Bengali names all the way to the disk, a replace that a reader
// holding the file open cannot break, append-only logs, and reads that refuse what is not a plain
// file.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/win/win.text.hpp"
#include "platform/window_state.hpp"
#include "printing/log.hpp"
#include "printing/print_cfg.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// UTF-8 text as a path: the only way a Bengali name enters std::filesystem on Windows.
fs::path utf8_path(const std::string& text) {
    return fs::path(win::to_wide(text).value());
}

std::vector<std::wstring> names_in(const fs::path& dir) {
    std::vector<std::wstring> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().wstring());
    std::sort(names.begin(), names.end());
    return names;
}

// An open file, as another program would hold it.
class Held {
  public:
    Held(const fs::path& file, DWORD share)
        : h_(CreateFileW(file.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~Held() { release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
    void release() {
        if (ok()) CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }
    // Everything from the start, through this handle.
    std::string read_all() {
        SetFilePointer(h_, 0, nullptr, FILE_BEGIN);
        std::string out;
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(h_, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
        return out;
    }

  private:
    HANDLE h_;
};

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Whether the save in flight got as far as its temporary file (the new text is written and the
// rename comes next) before it ended: a holder let go from here has really been in its way.
bool save_under_way(const fs::path& dir, std::future<Status>& save) {
    while (save.wait_for(10ms) != std::future_status::ready) {
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().filename() != L"printer.json") return true;
        }
    }
    return false;
}

TEST(WindowsFiles, BengaliFolderAndFileNamesReachTheDisk) {
    TempDir dir;
    const fs::path folder = dir.path() / utf8_path("রেস্তোরাঁ") / utf8_path("কনফিগ");
    PrintCfg cfg;
    cfg.receipt = "রসিদ_প্রিন্টার";
    cfg.stations = {{"1", "কিচেন_১"}};
    cfg.raw = {"কিচেন_১"};
    ASSERT_TRUE(save_print_cfg(folder, cfg).ok());
    EXPECT_EQ(load_print_cfg(folder), cfg);
    // The folder is there under its own name, not under a code page's guess at it.
    EXPECT_TRUE(fs::is_directory(dir.path() / utf8_path("রেস্তোরাঁ")));
    EXPECT_EQ(names_in(folder), std::vector<std::wstring>{L"printer.json"});

    const fs::path logs = dir.path() / utf8_path("লগ");
    append_log(logs, "print.log", "receipt → রসিদ_প্রিন্টার ok");
    const auto line = read_regular_file(logs / "print.log", 4096);
    ASSERT_TRUE(line.ok()) << line.error();
    EXPECT_TRUE(line->ends_with(" receipt → রসিদ_প্রিন্টার ok\n")) << *line;

    WindowStateStore store(dir.path() / utf8_path("জানালা") / ".window-state.json");
    WindowState s;
    s.width = 1280;
    s.height = 820;
    store.put("main", s);
    store.save();
    WindowStateStore again(dir.path() / utf8_path("জানালা") / ".window-state.json");
    again.load();
    ASSERT_TRUE(again.get("main"));
    EXPECT_EQ(again.get("main")->width, 1280);
}

TEST(WindowsFiles, ReplaceUnderAReaderKeepsTheReadersViewAndPutsTheNewFileInPlace) {
    TempDir dir;
    const fs::path file = dir / "printer.json";
    ASSERT_TRUE(write_file_atomic(file, "old settings").ok());

    // A reader opened the way our own reads open (every sharing mode), in the middle of its read
    // when the save comes: the save waits for it rather than fail, and the reader gets the old
    // settings whole.
    Held reader(file, share_all);
    ASSERT_TRUE(reader.ok());
    auto save = std::async(std::launch::async, [&] { return write_file_atomic(file, "new"); });
    // Windows versions whose renames replace open files may finish the save here already.
    (void)save_under_way(dir.path(), save);
    EXPECT_EQ(reader.read_all(), "old settings");
    reader.release();
    const Status saved = save.get();
    EXPECT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(*read_regular_file(file, 100), "new");

    // Our own bounded read, in flight while another thread saves again and again: every read sees
    // one whole version, never a torn or empty file and never none (the settings would read as
    // empty), and every save succeeds.
    std::atomic<bool> stop{false};
    std::atomic<int> bad_reads{0};
    std::thread reads([&] {
        while (!stop) {
            auto text = read_regular_file(file, 100);
            if (!text.ok() || (*text != "version A" && *text != "version B" && *text != "new")) {
                ++bad_reads;
            }
        }
    });
    int failed_saves = 0;
    for (int i = 0; i < 200; ++i) {
        if (!write_file_atomic(file, i % 2 ? "version A" : "version B").ok()) ++failed_saves;
    }
    stop = true;
    reads.join();
    EXPECT_EQ(failed_saves, 0);
    EXPECT_EQ(bad_reads.load(), 0);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::wstring>{L"printer.json"});
}

TEST(WindowsFiles, ReplaceWaitsForAHolderThatLetsGoAndFailsCleanlyOnOneThatDoesNot) {
    TempDir dir;
    const fs::path file = dir / "printer.json";
    ASSERT_TRUE(write_file_atomic(file, "old").ok());

    // A program that opened the file without delete sharing (as a plain fopen does) blocks the
    // rename. Letting go soon, as a virus scanner does, only delays the save.
    {
        Held scanner(file, FILE_SHARE_READ);
        ASSERT_TRUE(scanner.ok());
        auto save = std::async(std::launch::async, [&] { return write_file_atomic(file, "new"); });
        ASSERT_TRUE(save_under_way(dir.path(), save));
        scanner.release();
        const Status saved = save.get();
        EXPECT_TRUE(saved.ok()) << saved.error();
    }
    EXPECT_EQ(*read_regular_file(file, 100), "new");

    // Holding on for good fails the save with the system's text; the old file and nothing else
    // stays.
    Held editor(file, FILE_SHARE_READ);
    ASSERT_TRUE(editor.ok());
    auto s = write_file_atomic(file, "newer");
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find("(os error "), std::string::npos) << s.error();
    editor.release();
    EXPECT_EQ(*read_regular_file(file, 100), "new");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::wstring>{L"printer.json"});
}

// The process dies with the new text written and flushed but not yet renamed. A Windows death
// test runs the test again in a child process: the folder is handed down through the
// environment so that both work in the same one.
TEST(WindowsFilesDeathTest, CrashBeforeTheRenameLeavesTheOldFileAndTheNextSaveSweepsUp) {
    std::optional<TempDir> own;
    fs::path dir;
    if (auto inherited = win::environment(L"KV_DEATH_TEST_DIR")) {
        dir = utf8_path(*inherited);
    } else {
        own.emplace();
        dir = own->path();
        ASSERT_TRUE(SetEnvironmentVariableW(L"KV_DEATH_TEST_DIR", dir.c_str()));
    }
    const fs::path file = dir / "printer.json";
    ASSERT_TRUE(write_file_atomic(file, "old").ok());
    EXPECT_EXIT((void)write_file_atomic(file, "new", []() -> Status { std::_Exit(3); }),
                ::testing::ExitedWithCode(3), "");
    SetEnvironmentVariableW(L"KV_DEATH_TEST_DIR", nullptr);
    EXPECT_EQ(*read_regular_file(file, 100), "old");
    ASSERT_EQ(names_in(dir).size(), 2u);
    ASSERT_TRUE(write_file_atomic(file, "new").ok());
    EXPECT_EQ(*read_regular_file(file, 100), "new");
    EXPECT_EQ(names_in(dir), std::vector<std::wstring>{L"printer.json"});
}

TEST(WindowsFiles, ReplaceSweepsOnlyOurStaleTemporaryFilesAndKeepsAHiddenFileHidden) {
    TempDir dir;
    const fs::path file = dir / "printer.json";
    test::write_file(file, "{}");
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_HIDDEN));
    test::write_file(dir / "printer.json.Ab12Cd", "stale");
    test::write_file(dir / "printer.json.bak", "mine");
    test::write_file(dir / "printer.json.Ab12Cd7", "mine too");
    fs::create_directories(dir / "printer.json.Zz99Yy");
    ASSERT_TRUE(write_file_atomic(file, "{\"shop\":1}").ok());
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::wstring>{L"printer.json", L"printer.json.Ab12Cd7",
                                         L"printer.json.Zz99Yy", L"printer.json.bak"}));
    EXPECT_TRUE(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_HIDDEN);
}

TEST(WindowsFiles, AppendersNeverTearEachOthersLinesAndTheLogCanGoWhileOpen) {
    TempDir dir;
    const fs::path file = dir / "print.log";
    constexpr int writers = 4;
    constexpr int lines = 200;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            const std::string line =
                "writer " + std::to_string(w) + " " + std::string(300, 'x') + "\n";
            for (int i = 0; i < lines; ++i) ASSERT_TRUE(append_to_file(file, line));
        });
    }
    for (auto& t : threads) t.join();
    const auto text = read_regular_file(file, 1 << 20);
    ASSERT_TRUE(text.ok());
    std::size_t count = 0;
    for (std::size_t at = 0; at < text->size();) {
        const auto end = text->find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text->substr(at, end - at);
        EXPECT_TRUE(line.size() == 309 && line.starts_with("writer ") &&
                    line.ends_with(std::string(300, 'x')))
            << line.substr(0, 40);
        ++count;
        at = end + 1;
    }
    EXPECT_EQ(count, std::size_t(writers * lines));

    // A reader of the log (a support tool tailing it) does not stop the size rule from deleting
    // it, nor the next line from starting a fresh file.
    Held tail(file, share_all);
    ASSERT_TRUE(tail.ok());
    std::error_code ec;
    EXPECT_TRUE(fs::remove(file, ec)) << ec.message();
    tail.release();
    ASSERT_TRUE(append_to_file(file, "fresh\n"));
    EXPECT_EQ(*read_regular_file(file, 100), "fresh\n");
}

TEST(WindowsFiles, ReadsRefuseWhatIsNotAPlainFileOrTooLarge) {
    TempDir dir;
    fs::create_directories(dir / "folder");
    test::write_file(dir / "big", std::string(101, 'b'));
    test::write_file(dir / "fits", std::string(100, 'f'));
    EXPECT_FALSE(read_regular_file(dir / "folder", 100).ok());
    EXPECT_FALSE(read_regular_file(L"NUL", 100).ok());
    EXPECT_FALSE(read_regular_file(dir / "big", 100).ok());
    EXPECT_FALSE(read_regular_file(dir / "missing", 100).ok());
    EXPECT_EQ(read_regular_file(dir / "fits", 100)->size(), 100u);

    // The settings and the window state treat such a file as none.
    fs::create_directories(dir / "conf" / "printer.json");
    EXPECT_EQ(load_print_cfg(dir / "conf"), PrintCfg{});
    WindowStateStore store(L"NUL");
    store.load();
    EXPECT_FALSE(store.get("main"));
}

// The system's own message for `code`, without its line break.
std::string system_message(DWORD code) {
    wchar_t text[512] = {};
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, text, 512, nullptr);
    std::wstring w(text, n);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) {
        w.pop_back();
    }
    return win::to_utf8(w).value_or("");
}

TEST(WindowsFiles, ErrorTextsAreTheSystemsMessageAndCode) {
    for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}) {
        const std::string message = system_message(code);
        ASSERT_FALSE(message.empty());
        EXPECT_EQ(os_error_text(int(code)), message + " (os error " + std::to_string(code) + ")");
    }
    // A code the system has no text for still says which code it was.
    EXPECT_EQ(os_error_text(0x2000FFFF), "Unknown error (os error 536936447)");
}

}  // namespace
}  // namespace kv
