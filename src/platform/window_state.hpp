// Window geometry kept per window label in ".window-state.json" in the configuration folder, so a
// window comes back where the user left it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kv {

struct WindowState {
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    bool has_position = false;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
};

class WindowStateStore {
  public:
    WindowStateStore() = default;
    explicit WindowStateStore(std::filesystem::path file) : file_(std::move(file)) {}

    // Reads the file; a missing or broken file, or anything but a plain file, leaves the store
    // empty.
    void load();
    // Writes the file whole (through a temporary file, so a crash keeps the old one).
    void save() const;

    std::optional<WindowState> get(const std::string& label) const;
    void put(const std::string& label, const WindowState& state) { states_[label] = state; }

  private:
    std::filesystem::path file_;
    std::map<std::string, WindowState> states_;
};

}  // namespace kv
