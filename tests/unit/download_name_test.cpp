// The names downloads are saved under: whatever a page suggests, a plain file in the download
// folder that is neither hidden nor a launcher, and never a file that is there already.
#include "platform/download_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

TEST(DownloadName, CleansWhatThePageSuggests) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"invoice.pdf", "invoice.pdf"},
        {"বিল ১২.pdf", "বিল ১২.pdf"},
        {"../../.bashrc", "bashrc"},
        {"..\\..\\autorun.inf", "autorun.inf"},
        {"/etc/passwd", "passwd"},
        {".hidden", "hidden"},
        {"...", "download"},
        {"", "download"},
        {"   ", "download"},
        {"-rf", "rf"},
        {"main-drop.desktop", "main-drop.desktop.txt"},
        {"Shop.DESKTOP", "Shop.DESKTOP.txt"},
        {"site.url", "site.url.txt"},
        {"shortcut.lnk", "shortcut.lnk.txt"},
        {"report.csv.", "report.csv"},
        {"a\nb\tc.txt", "abc.txt"},
        {"what?<is>:this|\"*.txt", "what__is__this___.txt"},
        {"con.txt", "_con.txt"},
        {"LPT1", "_LPT1"},
        {"console.txt", "console.txt"},
    };
    for (const auto& [given, expect] : table) {
        EXPECT_EQ(clean_download_name(given), expect) << given;
    }
}

TEST(DownloadName, LongNamesKeepTheirExtensionAndWholeCharacters) {
    std::string bengali;
    for (int i = 0; i < 100; ++i) bengali += "ক";  // 3 bytes each
    const std::string cleaned = clean_download_name(bengali + ".pdf");
    EXPECT_LE(cleaned.size(), 150u);
    EXPECT_TRUE(cleaned.ends_with(".pdf"));
    EXPECT_EQ((cleaned.size() - 4) % 3, 0u) << "a character was cut in two";
}

TEST(DownloadName, NumbersTheOtherChoices) {
    EXPECT_EQ(numbered_name("invoice.pdf", 1), "invoice (1).pdf");
    EXPECT_EQ(numbered_name("notes", 2), "notes (2)");
    EXPECT_EQ(numbered_name("archive.tar.gz", 3), "archive.tar (3).gz");
}

}  // namespace
}  // namespace kv
