// The calls the shell makes to the notification area, the taskbar and the monitors, in one table
// so that a test can stand in for what Wine cannot show: an Explorer that is still starting
// (adding the tray icon fails for a while) or restarts, a taskbar that makes the window's button
// late, two monitors with different DPIs.
#pragma once

#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <functional>

namespace kv::win {

struct DesktopCalls {
    // Shell_NotifyIconW.
    std::function<BOOL(DWORD message, NOTIFYICONDATAW* data)> notify_icon;
    // ITaskbarList3::SetOverlayIcon on the window's taskbar button; a null icon takes it away.
    std::function<HRESULT(HWND window, HICON icon, const wchar_t* description)> set_overlay;
    // GetDpiForWindow.
    std::function<UINT(HWND window)> window_dpi;
    // The DPI of the monitor the rectangle mostly lies on (MonitorFromRect, GetDpiForMonitor).
    std::function<UINT(const RECT& area)> area_dpi;
    // AdjustWindowRectExForDpi.
    std::function<BOOL(RECT* rect, DWORD style, DWORD ex_style, UINT dpi)> frame_for_dpi;
};

// How long the tray icon is tried again after the notification area refused it (while Windows
// starts, Explorer answers too late and the add fails): every `every`, `tries` times.
struct TrayRetry {
    std::chrono::milliseconds every{3000};
    int tries = 40;  // two minutes
};

}  // namespace kv::win
