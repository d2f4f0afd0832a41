// The notification-area icon of the Windows shell, shared by the tray and the balloons.
#pragma once

#include <windows.h>

#include <shellapi.h>

#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/tray.hpp"

namespace kv::win {

// The message the tray icon sends to the shell's message window.
inline constexpr UINT tray_message = WM_APP + 2;
inline constexpr UINT tray_icon_id = 1;
// Of the message window: the next try at placing the icon.
inline constexpr UINT_PTR tray_timer = 3;
// Balloons kept while the icon is missing: the latest ones, shown when it comes.
inline constexpr std::size_t held_balloons = 3;

struct Tray {
    TraySpec desc;
    TrayHandlers handlers;
    HMENU menu = nullptr;
    HICON icon = nullptr;                                  // shared, never destroyed
    bool shown = false;                                    // the notification area took the icon
    int tries_left = 0;                                    // while the notification area refuses it
    std::deque<std::pair<std::string, std::string>> held;  // title, body
    ~Tray() {
        if (menu) DestroyMenu(menu);
    }
};

// The text of a menu entry as Windows shows it as it stands: "&" is no mnemonic.
std::wstring menu_text(const std::string& label);

}  // namespace kv::win
