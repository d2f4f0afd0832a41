// The system facts of platform/system.hpp on Linux.
#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "platform/system.hpp"

namespace kv {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/') {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

// An XDG base folder: the variable when it holds an absolute path (relative ones are invalid and
// ignored), otherwise the default under the home folder.
std::optional<fs::path> xdg_folder(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value && value[0] == '/') return fs::path(value);
    auto home = home_folder();
    if (!home) return std::nullopt;
    return *home / fallback;
}

}  // namespace

std::optional<std::tm> local_time(std::time_t t) {
    std::tm local{};
    if (!localtime_r(&t, &local)) return std::nullopt;
    return local;
}

std::optional<std::string> computer_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return std::string(name);
}

std::optional<UserFolders> user_folders(std::string_view app_id) {
    auto config = xdg_folder("XDG_CONFIG_HOME", ".config");
    auto state = xdg_folder("XDG_STATE_HOME", ".local/state");
    auto data = xdg_folder("XDG_DATA_HOME", ".local/share");
    if (!config || !state || !data || app_id.empty()) return std::nullopt;
    const fs::path id{std::string(app_id)};
    return UserFolders{*config / id, *state / id, *data / id};
}

}  // namespace kv
