// The few file operations whose safe form differs by system: replacing a file whole, appending a
// line that other writers may be appending to at the same time, and reading a small file that
// might not be a plain file at all. One implementation per system (posix/, win/).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace kv {

// Writes `bytes` to a temporary file beside `file`, flushes it to disk and renames it over
// `file`. `before_rename` runs between the flush and the rename; a failure there abandons the
// write (the old file stays, the temporary file goes). A `file` that is a symbolic link keeps
// being one: its target is replaced. The new file keeps the old one's permissions (0644 when
// there was none), and temporary files an earlier crashed write left beside it are removed.
// On Windows a file that is open cannot be renamed over: this process's own reads
// (read_regular_file) take turns with the rename, and another program holding the file is waited
// for about a second before the replace fails with the system's text.
Status write_file_atomic(const std::filesystem::path& file, std::string_view bytes,
                         const std::function<Status()>& before_rename = {});

// Removes `file` (one that is not there is removed already) and flushes its folder, so that the
// removal survives a power cut right after.
Status remove_file_durably(const std::filesystem::path& file);

// Appends `bytes` to `file`, creating it if missing, in one write: lines that other threads or
// processes append at the same time never tear into each other. The file stays open to other
// readers, writers and deleters meanwhile. False when it cannot be opened or written.
bool append_to_file(const std::filesystem::path& file, std::string_view bytes) noexcept;

// The whole content of `file` when it is a plain file of at most `limit` bytes. Anything else (a
// folder, a FIFO or a device in its place, a larger file) fails without waiting on it; so does a
// file that cannot be opened or read. The file is opened so that a replace or a delete by
// someone else is not held up while it is read.
Result<std::string> read_regular_file(const std::filesystem::path& file, std::size_t limit);

// "message (os error N)" for the system's error code N (errno on Linux, GetLastError on Windows).
std::string os_error_text(int code);

// The same for an error that a library reports with its own category (std::filesystem).
std::string error_text(const std::error_code& ec);

namespace detail {

// Temporary files of ours that a crash between the write and the rename left beside `file`: the
// name "<name>.XXXXXX" with six letters or digits, a plain file. Removed.
void remove_stale_temps(const std::filesystem::path& file);

}  // namespace detail

}  // namespace kv
