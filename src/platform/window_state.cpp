#include "platform/window_state.hpp"

#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "platform/files.hpp"

namespace kv {

namespace {

// Far more than any number of windows needs; a larger file is not ours.
constexpr std::size_t max_state_file = 1 << 20;

}  // namespace

void WindowStateStore::load() {
    states_.clear();
    // Only a plain file: a FIFO or a device in its place must not hold up the start.
    auto text = read_regular_file(file_, max_state_file);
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
    // Through a temporary file: a crash or a full disk keeps the old file, and no temporary
    // file stays behind.
    (void)write_file_atomic(file_, doc.dump());
}

std::optional<WindowState> WindowStateStore::get(const std::string& label) const {
    auto it = states_.find(label);
    if (it == states_.end()) return std::nullopt;
    return it->second;
}

}  // namespace kv
