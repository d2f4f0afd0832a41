/*
 * Pins down how printer settings are read, written and saved to printer.json. Reading is strict
 * and all-or-nothing: any file that is missing, malformed or has a wrong-typed value gives the
 * whole default PrintCfg. Writing gives one compact object form in a fixed order, and
 * parse_print_cfg reads it back unchanged. Saving goes through write_file_atomic, which writes a
 * temporary file and renames it over the old one. The save tests cover folder creation, error
 * texts, kept file modes and links, and the removal of stale temporary files.
 */
#include "printing/print_cfg.hpp"

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace kv {

// Readable settings in failure messages.
void PrintTo(const PrintCfg& c, std::ostream* os) {
    *os << "{receipt=" << (c.receipt ? "\"" + *c.receipt + "\"" : "none") << " shop=" << c.shop
        << " stations={";
    for (const auto& [k, v] : c.stations) *os << k << ":" << v << ",";
    *os << "} raw={";
    for (const auto& r : c.raw) *os << r << ",";
    *os << "}}";
}

namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Arguments follow PrintCfg's member order: receipt, shop, stations, raw.
PrintCfg cfg(std::optional<std::string> receipt, std::uint64_t shop,
             std::map<std::string, std::string> stations, std::set<std::string> raw) {
    return PrintCfg{std::move(receipt), shop, std::move(stations), std::move(raw)};
}

// A value-initialized PrintCfg: no receipt, shop 0, and empty stations and raw. Every file the
// reader rejects yields exactly this.
const PrintCfg defaults{};

struct ReadCase {
    const char* what;
    // An empty string is a different case: the file exists but is empty.
    std::optional<std::string> file;  // none: no printer.json at all
    PrintCfg expected;
};

// A rejected file loses even its valid fields. For example, {"receipt":"R","shop":-1} gives
// defaults, not receipt "R". shop must be a plain integer from 0 to 18446744073709551615, so -0,
// 1.0 and 1e2 are refused. Duplicate keys are refused even for unknown keys, while single unknown
// keys are skipped. The array form holds 2 to 4 values by position, with missing trailing ones
// left at their defaults. Zero values, one wrong-typed value or five values give defaults.
TEST(PrintCfgRead, TableOfFiles) {
    const PrintCfg full = cfg("Receipt-80", 42, {{"10", "Kitchen"}, {"9", "Bar"}}, {"Kitchen"});
    const std::vector<ReadCase> cases = {
        {"no file", std::nullopt, defaults},
        {"empty file", "", defaults},
        {"every field",
         R"({"receipt":"Receipt-80","shop":42,"stations":{"9":"Bar","10":"Kitchen"},"raw":["Kitchen"]})",
         full},
        {"keys in another order, white space between tokens",
         " \t\r\n{ \"raw\" : [ \"Kitchen\" ] ,\n \"stations\":{\"10\":\"Kitchen\",\"9\":\"Bar\"},"
         "\"shop\":42,\"receipt\":\"Receipt-80\"}\n\n ",
         full},
        {"every key optional", "{}", defaults},
        {"only shop", R"({"shop":7})", cfg(std::nullopt, 7, {}, {})},
        {"receipt null", R"({"receipt":null,"shop":1})", cfg(std::nullopt, 1, {}, {})},
        {"empty receipt stays empty", R"({"receipt":""})", cfg("", 0, {}, {})},
        {"largest shop", R"({"shop":18446744073709551615})",
         cfg(std::nullopt, 18446744073709551615ull, {}, {})},
        {"shop past 64 bits", R"({"shop":18446744073709551616})", defaults},
        {"negative shop", R"({"receipt":"R","shop":-1})", defaults},
        {"minus zero shop", R"({"receipt":"R","shop":-0})", defaults},
        {"fractional shop", R"({"receipt":"R","shop":1.5})", defaults},
        {"shop written with a fraction", R"({"receipt":"R","shop":1.0})", defaults},
        {"shop with an exponent", R"({"receipt":"R","shop":1e2})", defaults},
        {"null shop", R"({"receipt":"R","shop":null})", defaults},
        {"shop as text", R"({"receipt":"R","shop":"5"})", defaults},
        {"receipt as a number", R"({"receipt":5})", defaults},
        {"null in stations", R"({"receipt":"R","stations":{"1":"A","2":null}})", defaults},
        {"number in stations", R"({"stations":{"1":3}})", defaults},
        {"stations as an array", R"({"stations":["A"]})", defaults},
        {"stations as null", R"({"stations":null})", defaults},
        {"raw duplicates collapse", R"({"raw":["B","A","B"]})",
         cfg(std::nullopt, 0, {}, {"A", "B"})},
        {"null in raw", R"({"raw":["A",null]})", defaults},
        {"raw as text", R"({"raw":"A"})", defaults},
        {"duplicate key", R"({"receipt":"R","shop":1,"shop":1})", defaults},
        {"duplicate unknown key", R"({"receipt":"R","x":1,"x":2})", defaults},
        {"duplicate station id", R"({"stations":{"1":"A","1":"B"}})", defaults},
        {"extra keys skipped whatever their value",
         R"({"old":{"deep":[1,{"x":null}],"k":true},"receipt":"R","n":-3.5,"raw":["A"],"z":null})",
         cfg("R", 0, {}, {"A"})},
        {"array form, four elements", R"(["R",3,{"1":"K"},["K"]])",
         cfg("R", 3, {{"1", "K"}}, {"K"})},
        {"array form, two elements", R"([null,3])", cfg(std::nullopt, 3, {}, {})},
        {"array form, empty", "[]", defaults},
        {"array form, five elements", R"(["R",3,{},[],1])", defaults},
        {"array form, wrong type", R"([1])", defaults},
        {"trailing garbage", R"({"receipt":"R"}x)", defaults},
        {"two documents", R"({"receipt":"R"}{})", defaults},
        {"trailing comma", R"({"receipt":"R",})", defaults},
        {"trailing NUL", std::string(R"({"receipt":"R"})") + '\0', defaults},
        {"comment", R"({"receipt":"R"/* c */})", defaults},
        {"top level text", R"("R")", defaults},
        {"top level null", "null", defaults},
        {"byte-order mark", "\xEF\xBB\xBF{\"receipt\":\"R\"}", defaults},
        {"invalid UTF-8 in a name", "{\"receipt\":\"R\xC3\x28\"}", defaults},
        {"invalid UTF-8 in a skipped value", "{\"receipt\":\"R\",\"x\":\"\xFF\"}", defaults},
        {"overlong UTF-8", "{\"receipt\":\"\xC0\xAF\"}", defaults},
        {"encoded surrogate", "{\"receipt\":\"\xED\xA0\x80\"}", defaults},
        {"lone escaped surrogate", R"({"receipt":"\ud800"})", defaults},
        {"escapes decode", R"({"receipt":"a\"b\\c\u09b0\ud83d\ude00"})",
         cfg("a\"b\\c\u09b0\U0001F600", 0, {}, {})},
        {"Bengali names", R"({"receipt":"রসিদ","stations":{"3":"কিচেন"},"raw":["কিচেন"]})",
         cfg("রসিদ", 0, {{"3", "কিচেন"}}, {"কিচেন"})},
        {"truncated", R"({"receipt":"R","sh)", defaults},
    };
    for (const auto& c : cases) {
        // A fresh folder per case, so no file from an earlier case is read.
        TempDir dir;
        if (c.file) write_file(dir / "printer.json", *c.file);
        EXPECT_EQ(load_print_cfg(dir.path()), c.expected) << c.what;
    }
}

TEST(PrintCfgRead, NoConfigFolderGivesDefaults) {
    // An empty path stands for "no config folder"; reading then gives defaults, while saving gives
    // an error.
    EXPECT_EQ(load_print_cfg(fs::path()), defaults);
}

TEST(PrintCfgRead, AFolderInTheFilesPlaceGivesDefaults) {
    TempDir dir;
    // A directory where the file should be cannot be read as settings, so the result is defaults.
    fs::create_directories(dir / "printer.json");
    EXPECT_EQ(load_print_cfg(dir.path()), defaults);
}

struct WriteCase {
    const char* what;
    PrintCfg cfg;
    std::string text;
};

TEST(PrintCfgWrite, CompactTextInFixedKeyAndByteOrder) {
    const std::vector<WriteCase> cases = {
        {"empty settings", defaults, R"({"receipt":null,"shop":0,"stations":{},"raw":[]})"},
        {"\"10\" before \"9\"", cfg("R", 5, {{"9", "A"}, {"10", "B"}, {"100", "C"}}, {}),
         R"({"receipt":"R","shop":5,"stations":{"10":"B","100":"C","9":"A"},"raw":[]})"},
        {"raw in byte order", cfg(std::nullopt, 0, {}, {"b", "B", "a", "কিচেন"}),
         R"({"receipt":null,"shop":0,"stations":{},"raw":["B","a","b","কিচেন"]})"},
        {"escaping", cfg("q\"b\\s/\n\t\x01\x1f\x7f", 18446744073709551615ull, {}, {}),
         "{\"receipt\":\"q\\\"b\\\\s/\\n\\t\\u0001\\u001f\x7f\",\"shop\":18446744073709551615,"
         "\"stations\":{},\"raw\":[]}"},
        {"empty receipt", cfg("", 0, {}, {}), R"({"receipt":"","shop":0,"stations":{},"raw":[]})"},
    };
    for (const auto& c : cases) {
        auto text = serialize_print_cfg(c.cfg);
        ASSERT_TRUE(text.ok()) << c.what;
        EXPECT_EQ(*text, c.text) << c.what;
        // Each written text must parse back to the same settings.
        EXPECT_EQ(parse_print_cfg(*text), c.cfg) << c.what << ": read back";
    }
}

TEST(PrintCfgWrite, TextThatIsNotUtf8IsAnErrorNotAThrow) {
    // The failure comes back in the result rather than as an exception.
    auto text = serialize_print_cfg(cfg("bad\xFF", 0, {}, {}));
    EXPECT_FALSE(text.ok());
}

TEST(PrintCfgSave, CreatesFoldersAndRoundTrips) {
    TempDir dir;
    // Three missing folder levels, so the save must create them.
    const fs::path folder = dir / "a" / "b" / "app.kelvora.Desktop";
    const PrintCfg c = cfg("রসিদ_প্রিন্টার", 9, {{"9", "K"}, {"10", "B"}}, {"K"});
    ASSERT_TRUE(save_print_cfg(folder, c).ok());
    EXPECT_EQ(load_print_cfg(folder), c);
    // Nothing but the settings file is left in the folder.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"printer.json"});
}

// The file is rewritten in the object form, and unknown keys such as "old" are dropped.
TEST(PrintCfgSave, ArrayFormAndExtraKeysAreWrittenBackAsTheObjectForm) {
    TempDir dir;
    write_file(dir / "printer.json", R"(["R",3,{"1":"K"},["K"]])");
    ASSERT_TRUE(save_print_cfg(dir.path(), load_print_cfg(dir.path())).ok());
    EXPECT_EQ(read_file(dir / "printer.json"),
              R"({"receipt":"R","shop":3,"stations":{"1":"K"},"raw":["K"]})");
    write_file(dir / "printer.json", R"({"old":1,"shop":2})");
    ASSERT_TRUE(save_print_cfg(dir.path(), load_print_cfg(dir.path())).ok());
    EXPECT_EQ(read_file(dir / "printer.json"),
              R"({"receipt":null,"shop":2,"stations":{},"raw":[]})");
}

TEST(PrintCfgSave, FailuresAreTextsAndKeepTheOldFile) {
    EXPECT_EQ(save_print_cfg(fs::path(), defaults).error(), "no config folder");

    TempDir dir;
    write_file(dir / "plain-file", "x");
    // The folder cannot be created under a plain file. The error uses os_error_text's "message (os
    // error N)" form, and code 20 is ENOTDIR.
    auto s = save_print_cfg(dir / "plain-file" / "conf", defaults);
    ASSERT_FALSE(s.ok());
#ifdef _WIN32
    // The system's own words, which depend on its language.
    EXPECT_NE(s.error().find(" (os error "), std::string::npos) << s.error();
#else
    EXPECT_EQ(s.error(), "Not a directory (os error 20)");
#endif

    const PrintCfg old = cfg("Old", 1, {}, {});
    ASSERT_TRUE(save_print_cfg(dir.path(), old).ok());
    // Serializing fails before anything is written, so the old settings stay in place.
    EXPECT_FALSE(save_print_cfg(dir.path(), cfg("bad\xFF", 0, {}, {})).ok());
    EXPECT_EQ(load_print_cfg(dir.path()), old);
}

// A save that stops between writing the new text and putting it in place.
TEST(PrintCfgSave, FailureBeforeTheRenameLeavesTheOldFileAndNoTemporaryFile) {
    TempDir dir;
    const fs::path file = dir / "printer.json";
    ASSERT_TRUE(save_print_cfg(dir.path(), cfg("Old", 1, {}, {})).ok());
    const std::string before = read_file(file);

    // The third argument is a hook that write_file_atomic calls after the temporary file is
    // written and before the rename. An error from it stops the save, and the temporary file must
    // be removed, leaving one entry.
    auto s =
        write_file_atomic(file, R"({"receipt":"New"})", [] { return Status(err("disk full")); });
    EXPECT_EQ(s.error(), "disk full");
    EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

#ifndef _WIN32
// A Windows death test runs the test again in a new process, with a folder of its own:
// tests/windows has its twin.
TEST(PrintCfgSaveDeathTest, CrashBeforeTheRenameLeavesTheOldFile) {
    // EXPECT_EXIT runs the block in a child process. _exit ends that process without any cleanup,
    // which stands in for a crash.
    TempDir dir;
    const fs::path file = dir / "printer.json";
    const PrintCfg old = cfg("Old", 1, {{"1", "K"}}, {"K"});
    ASSERT_TRUE(save_print_cfg(dir.path(), old).ok());
    // The child process dies with the new text written and flushed but not yet renamed.
    EXPECT_EXIT(
        {
            (void)write_file_atomic(file, R"({"receipt":"New","shop":2})",
                                    []() -> Status { ::_exit(3); });
        },
        ::testing::ExitedWithCode(3), "");
    // The parent still reads the old settings because the child never reached the rename.
    EXPECT_EQ(load_print_cfg(dir.path()), old);
    // A rename that does happen replaces the file whole, and takes the dead write's temporary
    // file away.
    ASSERT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
    ASSERT_TRUE(write_file_atomic(file, R"({"receipt":"New","shop":2})").ok());
    EXPECT_EQ(load_print_cfg(dir.path()), cfg("New", 2, {}, {}));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}
#endif

#ifndef _WIN32
// File modes and links are Linux's; tests/windows has the Windows side.
TEST(PrintCfgSave, KeepsTheFilesModeAndLinkAndOnlyOurTemporaryFiles) {
    TempDir dir;
    const fs::path folder = dir / "conf";
    const fs::path file = folder / "printer.json";
    write_file(file, "{}");
    // Each pass starts from the mode the loop just set, so every listed mode must survive a save.
    for (auto mode : {fs::perms(0640), fs::perms(0600), fs::perms(0664)}) {
        fs::permissions(file, mode);
        ASSERT_TRUE(save_print_cfg(folder, cfg("R", 1, {}, {})).ok());
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, mode);
    }

    // A linked settings file stays a link; its target gets the settings, and keeps its mode.
    const fs::path shared = dir / "shared" / "printer.json";
    write_file(shared, "{}");
    fs::permissions(shared, fs::perms(0604));
    fs::remove(file);
    // The relative link resolves from conf to dir/shared/printer.json.
    fs::create_symlink("../shared/printer.json", file);
    ASSERT_TRUE(save_print_cfg(folder, cfg("Linked", 2, {}, {})).ok());
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file)));
    // The settings land in the link's target folder; the entries listed below show that temporary
    // files are made there too.
    EXPECT_EQ(load_print_cfg(dir / "shared"), cfg("Linked", 2, {}, {}));
    EXPECT_EQ(fs::status(shared).permissions() & fs::perms::mask, fs::perms(0604));

    // Temporary files of ours go; anything else with a similar name stays.
    write_file(dir / "shared" / "printer.json.Ab12Cd", "stale");
    write_file(dir / "shared" / "printer.json.bak", "mine");
    write_file(dir / "shared" / "printer.json.Ab12Cd7", "mine too");
    fs::create_directories(dir / "shared" / "printer.json.Zz99Yy");
    ASSERT_TRUE(save_print_cfg(folder, cfg("Again", 3, {}, {})).ok());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "shared"))
        names.push_back(e.path().filename().string());
    // directory_iterator order is unspecified, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"printer.json", "printer.json.Ab12Cd7",
                                               "printer.json.Zz99Yy", "printer.json.bak"}));
    // A new file gets the usual mode, not the temporary file's 0600.
    TempDir fresh;
    ASSERT_TRUE(save_print_cfg(fresh.path(), defaults).ok());
    // The file must not keep the 0600 mode the temporary file was created with.
    EXPECT_EQ(fs::status(fresh / "printer.json").permissions() & fs::perms::mask, fs::perms(0644));
}

#endif

// os_error_text gives the system's message followed by " (os error N)"; on POSIX, code 2 is
// ENOENT.
TEST(OsErrorText, MessageAndCode) {
#ifdef _WIN32
    // The system's words depend on its language (and Wine has its own); tests/windows checks
    // them against the system's message table.
    const std::string text = os_error_text(2);
    EXPECT_TRUE(text.ends_with(". (os error 2)")) << text;
#else
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
#endif
}

}  // namespace
}  // namespace kv
