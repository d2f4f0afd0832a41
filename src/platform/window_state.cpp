#include "platform/window_state.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace kv {

void WindowStateStore::load() {
    states_.clear();
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    auto doc = nlohmann::json::parse(text.str(), nullptr, false);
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
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out << doc.dump();
        if (!out.flush()) return;
    }
    std::filesystem::rename(tmp, file_, ec);
}

std::optional<WindowState> WindowStateStore::get(const std::string& label) const {
    auto it = states_.find(label);
    if (it == states_.end()) return std::nullopt;
    return it->second;
}

}  // namespace kv
