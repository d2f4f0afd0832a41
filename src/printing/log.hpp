// The two activity logs, print.log and update.log. They are only ever appended to; nothing in the
// program reads them back, so a lost line is the worst a failure here can do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kv {

struct App;

inline constexpr std::string_view print_log = "print.log";
inline constexpr std::string_view update_log = "update.log";

// A log that has grown past this many bytes is deleted before the next line.
inline constexpr std::uintmax_t log_size_limit = 65536;

// Appends "<seconds since 1970> v<version> <message>\n" to `file` in `log_folder`; control
// characters of the message (line breaks included) are written as spaces. Never fails to the
// caller: every error only loses the line.
void append_log(const std::filesystem::path& log_folder, std::string_view file,
                std::string_view message) noexcept;

// The same, in the state folder's "logs".
void append_log(App& app, std::string_view file, std::string_view message) noexcept;

}  // namespace kv
