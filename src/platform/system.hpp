// What the system tells about this PC and its user: the local time, the computer's name and the
// per-user folders. One implementation per system (posix/, win/).
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// `t` broken down in the PC's local time zone; nothing when the system cannot.
std::optional<std::tm> local_time(std::time_t t);

// The name this PC goes by (COMPUTERNAME on Windows, the host name on Linux), as UTF-8.
std::optional<std::string> computer_name();

// The program's per-user folders, each already joined with the application id:
//   config  settings and window state (Windows: roaming AppData; Linux: XDG config)
//   state   logs, in its "logs" (Windows: local AppData; Linux: XDG state)
//   data    installed versions and updates (Windows: local AppData; Linux: XDG data)
// Nothing when the system cannot name them (no home folder).
struct UserFolders {
    std::filesystem::path config;
    std::filesystem::path state;
    std::filesystem::path data;
};
std::optional<UserFolders> user_folders(std::string_view app_id);

}  // namespace kv
