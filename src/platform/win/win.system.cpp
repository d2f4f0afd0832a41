// The system facts of platform/system.hpp on Windows.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "platform/system.hpp"
#include "platform/win/win.text.hpp"

namespace kv {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::optional<fs::path> folder;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path && path[0]) {
        folder = fs::path(path);
    }
    CoTaskMemFree(path);
    return folder;
}

}  // namespace

std::optional<std::tm> local_time(std::time_t t) {
    std::tm local{};
    if (localtime_s(&local, &t) != 0) return std::nullopt;
    return local;
}

std::optional<std::string> computer_name() {
    return win::environment(L"COMPUTERNAME");
}

std::optional<UserFolders> user_folders(std::string_view app_id) {
    // Settings follow the user between the PCs of a domain (roaming); logs, installed versions
    // and downloads belong to this PC (local).
    auto roaming = known_folder(FOLDERID_RoamingAppData);
    auto local = known_folder(FOLDERID_LocalAppData);
    if (!roaming || !local || app_id.empty()) return std::nullopt;
    auto id = win::to_wide(app_id);
    if (!id) return std::nullopt;
    return UserFolders{*roaming / *id, *local / *id, *local / *id};
}

}  // namespace kv
