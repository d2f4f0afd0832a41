// Notifications on Windows: the tray icon's balloon, which Windows 10 and 11 show as a toast.
// Balloons are plain text: nothing in a body is read as markup.
#include <cwchar>

#include "platform/win/win.convert.hpp"
#include "platform/win/win.shell.hpp"
#include "platform/win/win.tray.hpp"

namespace kv::win {

namespace {

void fill(wchar_t* dest, std::size_t capacity, const std::string& text) {
    std::wstring w = wide(text);
    if (w.size() >= capacity) {
        // Cut with an ellipsis, never in the middle of a surrogate pair.
        w.resize(capacity - 2);
        if (!w.empty() && w.back() >= 0xD800 && w.back() <= 0xDBFF) w.pop_back();
        w += L'\u2026';
    }
    std::wmemcpy(dest, w.c_str(), w.size() + 1);
}

}  // namespace

void WinShell::notify(std::string title, std::string body) {
    post_ui([this, title = std::move(title), body = std::move(body)] {
        // Without a tray icon at all there is nobody to show it.
        if (!tray_ || exiting_) return;
        if (!tray_->shown) {
            // The icon is still being tried: the balloon waits for it. Only the latest few: an
            // older one is out of date by the time a long wait ends, and the count of unread
            // orders stays on the window's title and taskbar button meanwhile.
            tray_->held.emplace_back(title, body);
            while (tray_->held.size() > held_balloons) tray_->held.pop_front();
            return;
        }
        show_balloon(title, body);
    });
}

void WinShell::show_balloon(const std::string& title, const std::string& body) {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = message_hwnd_;
    d.uID = tray_icon_id;
    d.uFlags = NIF_INFO;
    d.dwInfoFlags = NIIF_NONE | NIIF_RESPECT_QUIET_TIME;
    fill(d.szInfoTitle, std::size(d.szInfoTitle), title);
    fill(d.szInfo, std::size(d.szInfo), body);
    calls_.notify_icon(NIM_MODIFY, &d);
}

}  // namespace kv::win
