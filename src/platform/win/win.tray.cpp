// The tray icon on Windows: Shell_NotifyIconW with its popup menu. The icon talks to the shell's
// hidden message window; a restarted Explorer gets the icon again. While Windows starts, the
// notification area often refuses the icon (Explorer answers after the call's own time limit):
// it is tried again for a while, and until it is there, closing the main window leaves it on the
// taskbar (the core asks `tray_shown`) and balloons wait for it.
#include "platform/win/win.tray.hpp"

#include <memory>
#include <utility>

#include "platform/win/win.convert.hpp"
#include "platform/win/win.shell.hpp"

namespace kv::win {

namespace {

NOTIFYICONDATAW icon_data(HWND hwnd) {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = hwnd;
    d.uID = tray_icon_id;
    return d;
}

void copy_text(wchar_t* dest, std::size_t capacity, const std::string& text) {
    std::wstring w = wide(text);
    if (w.size() >= capacity) {
        w.resize(capacity - 1);
        // Never half a surrogate pair at the cut.
        if (!w.empty() && w.back() >= 0xD800 && w.back() <= 0xDBFF) w.pop_back();
    }
    wcsncpy(dest, w.c_str(), capacity - 1);
    dest[capacity - 1] = L'\0';
}

}  // namespace

std::wstring menu_text(const std::string& label) {
    std::wstring out;
    for (wchar_t c : wide(label)) {
        if (c == L'&') out += L'&';
        out += c;
    }
    return out;
}

Status WinShell::create_tray(const TraySpec& desc, TrayHandlers handlers) {
    if (tray_) return err("the tray icon exists already");
    auto tray = std::make_unique<Tray>();
    tray->desc = desc;
    tray->handlers = std::move(handlers);
    tray->menu = CreatePopupMenu();
    if (!tray->menu)
        return err("the tray menu cannot be made: " +
                   hresult_text(HRESULT_FROM_WIN32(GetLastError())));
    UINT command = 1;
    for (const TrayEntry& e : desc.menu) {
        BOOL added = FALSE;
        if (e.kind == TrayEntryKind::separator) {
            added = AppendMenuW(tray->menu, MF_SEPARATOR, 0, nullptr);
        } else {
            const std::wstring text = menu_text(e.label);
            added = AppendMenuW(tray->menu, MF_STRING | MF_UNCHECKED, command, text.c_str());
        }
        if (!added) {
            return err("the tray menu entry \"" + e.label +
                       "\" cannot be made: " + hresult_text(HRESULT_FROM_WIN32(GetLastError())));
        }
        ++command;
    }
    // The application's own icon, at the size the notification area draws.
    tray->icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1),
                                               IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                               GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    // No notification area yet (Explorer still starting, or not running) is no failure: the
    // icon is tried again, and comes at the latest with the taskbar.
    tray_ = std::move(tray);
    if (place_tray_icon(false)) {
        tray_icon_placed();
    } else {
        retry_tray_icon();
    }
    return {};
}

bool WinShell::tray_shown() {
    return tray_ && tray_->shown;
}

bool WinShell::place_tray_icon(bool may_exist) {
    NOTIFYICONDATAW d = icon_data(message_hwnd_);
    d.uFlags = NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP | (tray_->icon ? NIF_ICON : 0);
    d.uCallbackMessage = tray_message;
    d.hIcon = tray_->icon;
    copy_text(d.szTip, std::size(d.szTip), tray_->desc.tooltip);
    // An add that failed for want of an answer may have placed the icon all the same: then it is
    // updated, since a second add of the same icon fails for good.
    bool placed = may_exist && calls_.notify_icon(NIM_MODIFY, &d);
    if (!placed) placed = calls_.notify_icon(NIM_ADD, &d);
    if (!placed) return false;
    d.uVersion = NOTIFYICON_VERSION_4;
    calls_.notify_icon(NIM_SETVERSION, &d);
    return true;
}

void WinShell::retry_tray_icon() {
    tray_->tries_left = options_.tray_retry.tries;
    if (tray_->tries_left <= 0) return;
    SetTimer(message_hwnd_, tray_timer, UINT(options_.tray_retry.every.count()), nullptr);
}

void WinShell::on_tray_timer() {
    if (!tray_ || tray_->shown || exiting_ || tray_->tries_left <= 0) {
        KillTimer(message_hwnd_, tray_timer);
        return;
    }
    --tray_->tries_left;
    if (place_tray_icon(true)) {
        KillTimer(message_hwnd_, tray_timer);
        tray_icon_placed();
    } else if (tray_->tries_left <= 0) {
        // Given up: the icon comes when Explorer announces a new taskbar, the balloons with it.
        KillTimer(message_hwnd_, tray_timer);
    }
}

void WinShell::tray_icon_placed() {
    tray_->shown = true;
    tray_->tries_left = 0;
    auto held = std::move(tray_->held);
    tray_->held.clear();
    for (const auto& [title, body] : held) show_balloon(title, body);
}

void WinShell::on_taskbar_created() {
    if (!tray_ || exiting_) return;
    KillTimer(message_hwnd_, tray_timer);
    // A new Explorer has a new notification area: the old icon went with the old one.
    tray_->shown = false;
    if (place_tray_icon(false)) {
        tray_icon_placed();
    } else {
        retry_tray_icon();
    }
}

void WinShell::on_tray_message(WPARAM wparam, LPARAM lparam) {
    if (!tray_ || HIWORD(lparam) != tray_icon_id) return;
    const UINT event = LOWORD(lparam);
    const bool menu_on_left = tray_->desc.menu_on_left_click;
    auto click = [&](TrayButton button, bool up, bool twice) {
        if (tray_->handlers.icon_event) tray_->handlers.icon_event(TrayClick{button, up, twice});
    };
    switch (event) {
        case WM_LBUTTONDOWN:
            return click(TrayButton::left, false, false);
        case WM_LBUTTONUP:
            if (menu_on_left) break;
            return click(TrayButton::left, true, false);
        case WM_LBUTTONDBLCLK:
            return click(TrayButton::left, false, true);
        case WM_MBUTTONDOWN:
        case WM_MBUTTONUP:
            return click(TrayButton::middle, event == WM_MBUTTONUP, false);
        case WM_RBUTTONDOWN:
            return click(TrayButton::right, false, false);
        case WM_RBUTTONUP:
            return click(TrayButton::right, true, false);
        case WM_CONTEXTMENU:
            if (menu_on_left) return;
            break;  // the menu: right click, or the keyboard's menu key
        default:
            return;  // NIN_SELECT and the rest: a left click came as its button events
    }
    // With version 4 of the icon protocol, the anchor point comes in wparam.
    const int x = short(LOWORD(wparam));
    const int y = short(HIWORD(wparam));
    // Without the foreground the menu would stay open after a click elsewhere.
    SetForegroundWindow(message_hwnd_);
    const UINT flags = TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY |
                       (GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
    const UINT chosen = UINT(TrackPopupMenuEx(tray_->menu, flags, x, y, message_hwnd_, nullptr));
    PostMessageW(message_hwnd_, WM_NULL, 0, 0);
    if (chosen == 0 || !tray_ || chosen > tray_->desc.menu.size()) return;
    const TrayEntry& entry = tray_->desc.menu[chosen - 1];
    if (entry.kind == TrayEntryKind::check) {
        // The mark belongs to the menu: flipped on every click, before the handler runs.
        const UINT state = GetMenuState(tray_->menu, chosen, MF_BYCOMMAND);
        const bool checked = state != UINT(-1) && (state & MF_CHECKED);
        CheckMenuItem(tray_->menu, chosen, MF_BYCOMMAND | (checked ? MF_UNCHECKED : MF_CHECKED));
    }
    const std::string id = entry.id;
    if (tray_->handlers.menu_event) tray_->handlers.menu_event(id);
}

}  // namespace kv::win
