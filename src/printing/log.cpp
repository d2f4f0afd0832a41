#include "printing/log.hpp"

#include <chrono>
#include <string>
#include <system_error>

#include "base/config.hpp"
#include "platform/files.hpp"
#include "shell/app.hpp"

namespace kv {

namespace {

// One message, one line: a printer name or a service's error text must never start a line of its
// own that reads like ours. C0 controls and DEL, and the C1 controls and the line and paragraph
// separators in their UTF-8 forms, each become one space.
void append_one_line(std::string& line, std::string_view message) {
    for (std::size_t i = 0; i < message.size(); ++i) {
        const auto b = static_cast<unsigned char>(message[i]);
        if (b < 0x20 || b == 0x7F) {
            line += ' ';
        } else if (b == 0xC2 && i + 1 < message.size() &&
                   static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(message[i + 1]) <= 0x9F) {
            line += ' ';
            ++i;
        } else if (b == 0xE2 && i + 2 < message.size() &&
                   static_cast<unsigned char>(message[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(message[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(message[i + 2]) == 0xA9)) {
            line += ' ';
            i += 2;
        } else {
            line += char(b);
        }
    }
}

}  // namespace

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

        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
        std::string line = std::to_string(secs < 0 ? 0 : secs);
        line += " v";
        line += config::version;
        line += ' ';
        append_one_line(line, message);
        line += '\n';
        // One append per line: other writers (another thread, the update task) may append to
        // the same file at the same time without tearing lines apart.
        (void)append_to_file(path, line);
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
