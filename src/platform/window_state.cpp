#include "platform/window_state.hpp"

#include <fstream>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace kv {

namespace {

// Far more than any number of windows needs; a larger file is not ours.
constexpr off_t max_state_file = 1 << 20;

// The file's bytes when it is a plain file of a sane size. Opened without blocking, so that a
// FIFO (or a device) in its place cannot hold up the start; it is refused right after.
std::optional<std::string> read_plain_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= max_state_file) {
        std::string bytes;
        char buf[8192];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 && off_t(bytes.size()) <= max_state_file) {
            bytes.append(buf, std::size_t(n));
        }
        if (n == 0) text = std::move(bytes);
    }
    ::close(fd);
    return text;
}

}  // namespace

void WindowStateStore::load() {
    states_.clear();
    auto text = read_plain_file(file_);
    if (!text) return;
    if (json_depth(*text, json_depth_cap) > json_depth_cap) return;
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object()) return;
    for (const auto& [label, v] : doc.items()) {
        if (!v.is_object()) continue;
        WindowState s;
        auto num = [&](const char* k, int& out) {
            if (v.contains(k) && v[k].is_number_integer()) out = v[k].get<int>();
        };
        auto flag = [&](const char* k, bool& out) {
            if (v.contains(k) && v[k].is_boolean()) out = v[k].get<bool>();
        };
        num("width", s.width);
        num("height", s.height);
        s.has_position = v.contains("x") && v.contains("y");
        num("x", s.x);
        num("y", s.y);
        flag("maximized", s.maximized);
        flag("visible", s.visible);
        flag("decorated", s.decorated);
        flag("fullscreen", s.fullscreen);
        if (s.width > 0 && s.height > 0) states_[label] = s;
    }
}

void WindowStateStore::save() const {
    if (file_.empty()) return;
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [label, s] : states_) {
        nlohmann::json v = {{"width", s.width},         {"height", s.height},
                            {"maximized", s.maximized}, {"visible", s.visible},
                            {"decorated", s.decorated}, {"fullscreen", s.fullscreen}};
        if (s.has_position) {
            v["x"] = s.x;
            v["y"] = s.y;
        }
        doc[label] = v;
    }
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    auto tmp = file_;
    tmp += ".tmp";
    // Whatever fails (a full disk, a folder where the file should be), no temporary file stays.
    auto drop_tmp = [&tmp] {
        std::error_code ignored;
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(tmp, ignored))) {
            std::filesystem::remove(tmp, ignored);
        }
    };
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            drop_tmp();
            return;
        }
        out << doc.dump();
        out.close();
        if (!out) {
            drop_tmp();
            return;
        }
    }
    std::filesystem::rename(tmp, file_, ec);
    if (ec) drop_tmp();
}

std::optional<WindowState> WindowStateStore::get(const std::string& label) const {
    auto it = states_.find(label);
    if (it == states_.end()) return std::nullopt;
    return it->second;
}

}  // namespace kv
