#include "printing/log.hpp"

#include <chrono>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "base/config.hpp"
#include "shell/app.hpp"

namespace kv {

void append_log(const std::filesystem::path& log_folder, std::string_view file,
                std::string_view message) noexcept {
    namespace fs = std::filesystem;
    try {
        if (log_folder.empty()) return;
        std::error_code ec;
        fs::create_directories(log_folder, ec);
        const fs::path path = log_folder / fs::path(std::string(file));
        const auto size = fs::file_size(path, ec);
        if (!ec && size > log_size_limit) fs::remove(path, ec);

        // O_APPEND and one write per line: other writers (another thread, the update task) may
        // append to the same file at the same time without tearing lines apart.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
        std::string line = std::to_string(secs < 0 ? 0 : secs);
        line += " v";
        line += config::version;
        line += ' ';
        line += message;
        line += '\n';
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    } catch (...) {
        // Only an allocation can throw here; the line is lost, the caller goes on.
    }
}

void append_log(App& app, std::string_view file, std::string_view message) noexcept {
    if (app.folders.state.empty()) return;
    try {
        append_log(app.folders.state / "logs", file, message);
    } catch (...) {
    }
}

}  // namespace kv
