// The notification-area icon as the core sees it: one icon with a context menu of normal items,
// check items and separators, made once and kept until the process ends.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kv {

enum class TrayEntryKind { item, check, separator };

struct TrayEntry {
    TrayEntryKind kind = TrayEntryKind::item;
    std::string id;     // empty for a separator
    std::string label;  // shown as it stands: no mnemonics, no markup
};

enum class TrayButton { left, middle, right };

// One pointer event on the icon. The backend passes on clicks; hovering and moving never reach
// the core.
struct TrayClick {
    TrayButton button = TrayButton::left;
    bool up = true;  // false: the button went down
    bool double_click = false;
};

struct TraySpec {
    std::string id;
    std::string tooltip;
    std::vector<TrayEntry> menu;
    // The menu opens on a right click; a left click reaches `icon_event` instead.
    bool menu_on_left_click = false;
};

// Both run on the UI thread. A check entry's mark belongs to the menu: the backend flips it on
// every click of the entry, before `menu_event` runs.
struct TrayHandlers {
    std::function<void(const std::string& id)> menu_event;
    std::function<void(const TrayClick&)> icon_event;
};

}  // namespace kv
