// The tray icon and its menu: what it holds, and what each entry and click does.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/tray.hpp"

namespace kv {

struct App;

inline constexpr const char* tray_id = "main";
inline constexpr const char* tray_tooltip = "Kelvora";

inline constexpr const char* tray_open = "open";
inline constexpr const char* tray_mute = "mute";
inline constexpr const char* tray_printer = "printer";
inline constexpr const char* tray_quit = "quit";

// The five entries, top to bottom. Labels carry both languages and never change.
std::vector<TrayEntry> tray_menu();
TraySpec tray_spec();

// The menu's entries, by identifier; anything else is ignored.
void on_tray_menu(App& app, std::string_view id);
// Only a left button coming up brings the main window forward.
void on_tray_icon(App& app, const TrayClick& click);

// Builds the icon and its menu; the first step of start-up, whose failure ends it.
Status start_tray(App& app);

}  // namespace kv
