// What the system tells the core on Windows: the per-user folders, the computer's name (Bengali
// too) and the local time.
#include <windows.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "platform/system.hpp"
#include "platform/win/win.text.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

fs::path env_path(const wchar_t* name) {
    wchar_t value[MAX_PATH * 4] = {};
    const DWORD n = GetEnvironmentVariableW(name, value, MAX_PATH * 4);
    return n > 0 && n < MAX_PATH * 4 ? fs::path(value) : fs::path();
}

TEST(WindowsSystem, FoldersAreTheUsersRoamingAndLocalAppDataJoinedWithTheId) {
    const fs::path roaming = env_path(L"APPDATA");
    const fs::path local = env_path(L"LOCALAPPDATA");
    ASSERT_FALSE(roaming.empty());
    ASSERT_FALSE(local.empty());
    ASSERT_NE(roaming, local);
    auto folders = user_folders("app.kelvora.Desktop");
    ASSERT_TRUE(folders);
    // Settings and window state roam with the user; logs and installed versions stay on this PC.
    EXPECT_EQ(folders->config, roaming / "app.kelvora.Desktop");
    EXPECT_EQ(folders->state, local / "app.kelvora.Desktop");
    EXPECT_EQ(folders->data, local / "app.kelvora.Desktop");
    EXPECT_FALSE(user_folders(""));
}

TEST(WindowsSystem, ComputerNameComesFromCOMPUTERNAMEInUtf8) {
    const fs::path saved = env_path(L"COMPUTERNAME");
    ASSERT_TRUE(SetEnvironmentVariableW(L"COMPUTERNAME", L"\u0995\u09bf\u099a\u09c7\u09a8-PC"));
    EXPECT_EQ(computer_name(), "কিচেন-PC");
    ASSERT_TRUE(SetEnvironmentVariableW(L"COMPUTERNAME", nullptr));
    EXPECT_FALSE(computer_name());
    SetEnvironmentVariableW(L"COMPUTERNAME", saved.empty() ? nullptr : saved.c_str());
}

TEST(WindowsSystem, LocalTimeIsTheSystemsLocalClock) {
    // The same instant through both: retried if a minute turns over in between.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SYSTEMTIME before{};
        GetLocalTime(&before);
        auto t = local_time(std::time(nullptr));
        SYSTEMTIME after{};
        GetLocalTime(&after);
        if (before.wMinute != after.wMinute) continue;
        ASSERT_TRUE(t);
        EXPECT_EQ(t->tm_hour, before.wHour);
        EXPECT_EQ(t->tm_min, before.wMinute);
        EXPECT_EQ(t->tm_mday, before.wDay);
        EXPECT_EQ(t->tm_year + 1900, before.wYear);
        return;
    }
    FAIL() << "the minute kept turning over";
}

}  // namespace
}  // namespace kv
