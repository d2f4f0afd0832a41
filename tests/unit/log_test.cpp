/*
 * Tests append_log, which adds one line, "seconds v0.8.0 message", to a named log file in a
 * folder. The tests cover the line format and the flattening of characters that could break a
 * line. They also cover deleting a file over 65536 bytes before appending, quietly dropping the
 * line when the folder or file cannot be made, and the App overload, which writes under the state
 * folder's logs. Each test works in its own TempDir and reads the result back whole.
 */
#include "printing/log.hpp"

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "shell/app.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Wall-clock seconds since the epoch, taken around the calls to bound the timestamps append_log
// writes.
long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(AppendLog, WritesSecondsVersionAndMessageOnOneLine) {
    TempDir dir;
    // Neither "state" nor "logs" exists yet, so append_log must create both levels.
    const fs::path folder = dir / "state" / "logs";
    const auto before = now_seconds();
    append_log(folder, print_log, "receipt → রসিদ ok (/admin/bill/1)");
    append_log(folder, print_log, "second");
    const auto after = now_seconds();

    const std::string text = read_file(folder / "print.log");
    const std::regex line(
        R"(^(\d+) v0\.8\.0 receipt → রসিদ ok \(/admin/bill/1\)\n(\d+) v0\.8\.0 second\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    // Both timestamps must fall between the before and after readings and must have no leading
    // zero.
    for (int i : {1, 2}) {
        const long long secs = std::stoll(m[i]);
        EXPECT_GE(secs, before);
        EXPECT_LE(secs, after);
        EXPECT_NE(m[i].str().front(), '0');
    }
    // Only the chosen log is written: print_log goes to print.log, and update.log is never
    // touched.
    EXPECT_FALSE(fs::exists(folder / "update.log"));
}

TEST(AppendLog, AMessageNeverStartsALineOfItsOwn) {
    struct Case {
        std::string message;
        std::string written;
    };
    // Line feed, carriage return, tab, escape, DEL, NUL and the Unicode separators U+0085, U+2028
    // and U+2029 each become one space; "a\r\nb" gives "a  b" with two spaces. The no-break space
    // U+00A0 and other text are kept.
    const Case cases[] = {
        {"printer\n1700000000 v0.8.0 forged ok", "printer 1700000000 v0.8.0 forged ok"},
        {"a\r\nb\tc\x1b[31md\x7f", "a  b c [31md "},
        {std::string("nul\0end", 7), "nul end"},
        {"next\xc2\x85line and \xe2\x80\xa8 and \xe2\x80\xa9.", "next line and   and  ."},
        {"রসিদ → ok \xc2\xa0 kept", "রসিদ → ok \xc2\xa0 kept"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        std::error_code ec;
        // The error_code overload ignores a missing file, so each case starts from no file and the
        // log ends up holding only its own line.
        fs::remove(dir / "print.log", ec);
        append_log(dir.path(), print_log, c.message);
        const std::string text = read_file(dir / "print.log");
        ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        const auto at = text.find(" v0.8.0 ");
        ASSERT_NE(at, std::string::npos);
        // Adding 8 skips the " v0.8.0 " separator, leaving just the flattened message and its
        // newline.
        EXPECT_EQ(text.substr(at + 8), c.written + "\n");
    }
}

struct SizeCase {
    std::uintmax_t size;
    bool kept;
};

TEST(AppendLog, DeletesAFileLargerThan65536BytesBeforeTheNextLine) {
    // The boundary cases 65536 (kept) and 65537 (deleted) show that deletion happens only for
    // files strictly larger than 65536 bytes.
    for (const SizeCase c : {SizeCase{65535, true}, SizeCase{65536, true}, SizeCase{65537, false},
                             SizeCase{200000, false}}) {
        TempDir dir;
        const std::string old(c.size, 'x');
        write_file(dir / "update.log", old);
        append_log(dir.path(), update_log, "check");
        std::string text = read_file(dir / "update.log");
        if (c.kept) {
            ASSERT_GT(text.size(), old.size()) << c.size;
            EXPECT_EQ(text.substr(0, old.size()), old) << c.size;
            text.erase(0, old.size());
        }
        // Kept or not, the new line comes last; a deleted file holds nothing else.
        EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d+ v0\.8\.0 check\n)"))) << c.size;
    }
}

TEST(AppendLog, AnUncreatableFolderDoesNothing) {
    TempDir dir;
    // A regular file where the folder should go makes creation fail; append_log must neither throw
    // nor alter that file.
    write_file(dir / "blocker", "a file where the folder should be");
    EXPECT_NO_THROW(append_log(dir / "blocker" / "logs", print_log, "lost"));
    EXPECT_EQ(read_file(dir / "blocker"), "a file where the folder should be");
    // An empty folder path must also be a quiet no-op.
    EXPECT_NO_THROW(append_log(fs::path(), print_log, "lost"));
    // A log that cannot be opened (here: a folder in its place) loses the line quietly too.
    fs::create_directories(dir / "logs" / "print.log");
    EXPECT_NO_THROW(append_log(dir / "logs", print_log, "lost"));
    EXPECT_TRUE(fs::is_directory(dir / "logs" / "print.log"));
}

TEST(AppendLog, AppHandleWritesToTheStateFolderLogs) {
    TempDir dir;
    test::RecordingShell shell;
    Runtime rt(1, 1);
    // Folders takes the config folder first and the state folder second; logging must write only
    // under the state one.
    App app{shell, rt, Folders{dir / "config", dir / "state"}};
    append_log(app, print_log, "receipt printer set: (always ask)");
    EXPECT_TRUE(
        std::regex_match(read_file(dir / "state" / "logs" / "print.log"),
                         std::regex(R"(\d+ v0\.8\.0 receipt printer set: \(always ask\)\n)")));
    // Logging never creates the config folder.
    EXPECT_FALSE(fs::exists(dir / "config"));
}

}  // namespace
}  // namespace kv
