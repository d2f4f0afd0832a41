// The unread badge as the taskbar overlay of the window's button, and the attention request as
// the button's flashing. The overlay lives on the button, which the taskbar makes after the window
// shows and makes anew when the window comes back from hidden or Explorer restarts: the count is
// kept on the window and set on each new button.
#include <shobjidl.h>

#include "platform/win/webview2.scheme.hpp"
#include "platform/win/win.convert.hpp"
#include "platform/win/win.shell.hpp"
#include "platform/win/win.window.hpp"

namespace kv::win {

namespace {

Status missing(std::string_view label) {
    return err("no window labelled \"" + std::string(label) + "\"");
}

// The embedded badge PNG as an icon; null when it cannot be decoded.
HICON badge_icon() {
    static HICON icon = [] {
        auto png = embedded_file("icons/badge.png");
        if (!png) return HICON(nullptr);
        // Icons may hold PNG data as they stand.
        return CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(png->data())),
                                        DWORD(png->size()), TRUE, 0x00030000, 32, 32,
                                        LR_DEFAULTCOLOR);
    }();
    return icon;
}

}  // namespace

ITaskbarList3* WinShell::taskbar() {
    if (taskbar_ || taskbar_tried_) return taskbar_;
    taskbar_tried_ = true;
    ITaskbarList3* list = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_ITaskbarList3, reinterpret_cast<void**>(&list)))) {
        if (SUCCEEDED(list->HrInit())) {
            taskbar_ = list;
        } else {
            list->Release();
        }
    }
    return taskbar_;
}

Status WinShell::set_badge(std::string_view label, std::uint32_t count) {
    Window* w = find(label);
    if (!w) return missing(label);
    w->badge = count;
    // Before the taskbar has made the button an overlay has nothing to sit on: it is set when
    // the button comes.
    if (!w->button) return {};
    return apply_badge(*w);
}

Status WinShell::apply_badge(Window& w) {
    HICON icon = w.badge > 0 ? badge_icon() : nullptr;
    const std::wstring description = w.badge > 0 ? std::to_wstring(w.badge) : std::wstring();
    const HRESULT hr = calls_.set_overlay(w.hwnd, icon, description.c_str());
    if (FAILED(hr)) return err("the taskbar button cannot take the badge: " + hresult_text(hr));
    if (w.badge > 0 && !icon) return err("the badge image cannot be read");
    return {};
}

Status WinShell::request_attention(std::string_view label, bool on) {
    Window* w = find(label);
    if (!w) return missing(label);
    FLASHWINFO info{};
    info.cbSize = sizeof info;
    info.hwnd = w->hwnd;
    info.dwFlags = on ? FLASHW_TRAY : FLASHW_STOP;
    info.uCount = on ? 4 : 0;
    info.dwTimeout = 0;  // the default rate
    FlashWindowEx(&info);
    return {};
}

}  // namespace kv::win
