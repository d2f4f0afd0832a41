// The Win32 side of the shell's windows: one top-level window per label, its size in logical
// pixels at the window's DPI, show/hide/focus, titles, the window state file, and the events the
// core hears (close requested, destroyed, focus).
#include "platform/win/win.window.hpp"

#include <algorithm>
#include <utility>

#include "platform/win/win.convert.hpp"
#include "platform/window_geometry.hpp"

namespace kv::win {

namespace {

// Name of the one window class that create_window registers; every window of the shell is made
// with it, so every window's messages go through WindowProc::proc.
constexpr const wchar_t* window_class = L"KelvoraDesktopWindow";

// The error that every label-taking method returns when find gives nothing, which includes a
// window that is already destroyed but not yet dropped.
Status missing(std::string_view label) {
    return err("no window labelled \"" + std::string(label) + "\"");
}

// The message ID is registered on the first call and cached in the static. RegisterWindowMessageW
// returns 0 on failure, which is why the window procedure also checks msg != 0.
UINT taskbar_button_created_message() {
    static const UINT m = RegisterWindowMessageW(L"TaskbarButtonCreated");
    return m;
}

// A DPI of 0 from the call is read as 96, so a window whose DPI cannot be read is scaled as at
// 100%.
UINT dpi_of(const DesktopCalls& calls, HWND hwnd) {
    const UINT dpi = calls.window_dpi(hwnd);
    return dpi ? dpi : 96;
}

int scale(int logical, UINT dpi) {
    return to_pixels(logical, dpi);
}

// The outer size of a window whose client area is `width` × `height` screen pixels.
ScreenRect frame_of(const DesktopCalls& calls, int width, int height, DWORD style, DWORD ex_style,
                    UINT dpi) {
    RECT r{0, 0, width, height};
    calls.frame_for_dpi(&r, style, ex_style, dpi);
    return ScreenRect{r.left, r.top, r.right, r.bottom};
}

// The same for `width` × `height` logical pixels.
SIZE outer_size(const DesktopCalls& calls, int width, int height, DWORD style, DWORD ex_style,
                UINT dpi) {
    const ScreenRect r =
        frame_of(calls, scale(width, dpi), scale(height, dpi), style, ex_style, dpi);
    return SIZE{r.width(), r.height()};
}

// Does nothing before the view exists. An offscreen window is never shown, so its client rectangle
// is not used: the view gets the window's logical size scaled to its DPI. Any other window's view
// fills its current client area.
void fit_view(WinShell::Window& w) {
    if (!w.controller) return;
    RECT r{};
    if (w.offscreen) {
        const UINT dpi = dpi_of(w.shell->calls(), w.hwnd);
        r = RECT{0, 0, scale(w.width, dpi), scale(w.height, dpi)};
    } else {
        GetClientRect(w.hwnd, &r);
    }
    w.controller->put_Bounds(r);
}

}  // namespace

// The shared window procedure. create_window passes the Window record as the create parameter, and
// WM_NCCREATE stores it in GWLP_USERDATA. Messages before that, and after WM_DESTROY clears it, go
// straight to DefWindowProcW.
struct WindowProc {
    static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
        if (msg == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, LONG_PTR(create->lpCreateParams));
        }
        auto* w = reinterpret_cast<WinShell::Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (!w) return DefWindowProcW(hwnd, msg, wparam, lparam);
        WinShell* shell = w->shell;
        // This ID is known only at run time, so it cannot be a case label. The button has just
        // been made, or made again, so the kept badge is applied to it.
        if (msg == taskbar_button_created_message() && msg != 0) {
            w->button = true;
            (void)shell->apply_badge(*w);
            return 0;
        }
        switch (msg) {
            // State is saved before the core is asked, so the geometry is kept whatever the
            // answer. A handler returning false vetoes the close. Returning 0 keeps DefWindowProcW
            // from destroying the window regardless of the answer.
            case WM_CLOSE: {
                shell->remember_state(*w);
                shell->window_state_.save();
                bool allow = true;
                if (shell->handlers_.window_event) {
                    allow = shell->handlers_.window_event(w->label, WindowEvent::close_requested);
                }
                if (allow) DestroyWindow(hwnd);
                return 0;
            }
            // USERDATA is cleared first so later messages during destruction no longer reach the
            // record. After this, destroyed makes find skip the record, and the null hwnd makes
            // remember_state return early. The label is copied before retire moves the record out
            // of windows_.
            case WM_DESTROY: {
                SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
                const std::string label = w->label;
                w->destroyed = true;
                w->hwnd = nullptr;
                if (w->controller) w->controller->Close();
                w->controller.reset();
                w->view.reset();
                shell->retire(*w);
                if (shell->handlers_.window_event) {
                    shell->handlers_.window_event(label, WindowEvent::destroyed);
                }
                return 0;
            }
            case WM_TIMER:
                // The timer is killed before the retry, so it fires only once per SetTimer.
                if (wparam == first_page_timer) {
                    KillTimer(hwnd, first_page_timer);
                    shell->retry_first_page(*w);
                    return 0;
                }
                break;
            case WM_ACTIVATE:
                // On activation, focus is moved into the web view so keys reach the page. The
                // break still lets DefWindowProcW handle the message.
                if (LOWORD(wparam) != WA_INACTIVE) {
                    if (w->controller) {
                        w->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
                    }
                    if (shell->handlers_.window_event) {
                        shell->handlers_.window_event(w->label, WindowEvent::focus_gained);
                    }
                }
                break;
            case WM_SIZE:
                fit_view(*w);
                // Only a restored size is remembered, so a maximised or minimised size never
                // replaces the normal geometry.
                if (wparam == SIZE_RESTORED) shell->remember_state(*w);
                break;
            case WM_MOVE:
                if (w->controller) w->controller->NotifyParentWindowPositionChanged();
                if (!IsIconic(hwnd) && !IsZoomed(hwnd)) shell->remember_state(*w);
                break;
            case WM_GETMINMAXINFO: {
                auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
                // The logical minimum is turned into an outer size in screen pixels for the
                // window's current style and DPI. A minimum of 0 leaves Windows' default track
                // size in place.
                const SIZE min = outer_size(shell->calls_, w->min_width, w->min_height,
                                            DWORD(GetWindowLongPtrW(hwnd, GWL_STYLE)),
                                            DWORD(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)),
                                            dpi_of(shell->calls_, hwnd));
                if (w->min_width > 0) info->ptMinTrackSize.x = min.cx;
                if (w->min_height > 0) info->ptMinTrackSize.y = min.cy;
                return 0;
            }
            case WM_DPICHANGED: {
                const auto* suggested = reinterpret_cast<const RECT*>(lparam);
                // The window takes the rectangle Windows suggests for the new DPI. The WM_SIZE
                // this causes refits the view.
                SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                             suggested->right - suggested->left, suggested->bottom - suggested->top,
                             SWP_NOZORDER | SWP_NOACTIVATE);
                return 0;
            }
            default:
                break;
        }
        return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
};

Status WinShell::create_window(const WindowSpec& desc) {
    if (find(desc.label)) return err("a window labelled \"" + desc.label + "\" exists already");
    // The class is registered once per process. A failed registration is cached too, so every
    // later call fails the same way.
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = WindowProc::proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        wc.hIcon = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(1));
        wc.hIconSm = static_cast<HICON>(LoadImageW(wc.hInstance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                   GetSystemMetrics(SM_CXSMICON),
                                                   GetSystemMetrics(SM_CYSMICON), LR_SHARED));
        wc.lpszClassName = window_class;
        return RegisterClassExW(&wc) != 0;
    }();
    if (!registered) return err("the window class cannot be registered");

    auto w = std::make_unique<Window>();
    w->shell = this;
    w->serial = ++next_serial_;
    w->label = desc.label;
    // A non-empty stopped_url takes precedence over crash_url as the page shown after repeated
    // crashes.
    w->crash_url = desc.stopped_url.empty() ? desc.crash_url : desc.stopped_url;
    w->offscreen = desc.offscreen;
    w->min_width = desc.min_width;
    w->min_height = desc.min_height;
    // The requested size is raised to the minimum: for example, width 300 with min_width 400 gives
    // 400.
    w->width = std::max(desc.width, desc.min_width);
    w->height = std::max(desc.height, desc.min_height);
    w->page_script = desc.page_script;
    w->start_url = desc.url;
    w->waiting_url = desc.url;
    w->frame.label = desc.label;
    w->frame.hook = desc.navigation_hook;

    // The ticket window is never shown, never activated and never in the taskbar.
    const DWORD style = desc.offscreen ? WS_POPUP : WS_OVERLAPPEDWINDOW;
    const DWORD ex_style = desc.offscreen ? WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE : 0;
    bool show_now = desc.visible && !desc.offscreen;
    bool maximized = false;
    int x = CW_USEDEFAULT;
    int y = CW_USEDEFAULT;
    // The saved size replaces the requested one but still respects the minimums. Offscreen windows
    // never restore state.
    if (desc.restore_state && !desc.offscreen) {
        if (auto s = window_state_.get(desc.label)) {
            w->width = std::max(s->width, desc.min_width);
            w->height = std::max(s->height, desc.min_height);
            if (s->has_position) {
                // Only where a screen still is: a monitor that went away must not take the
                // window with it.
                POINT corner{s->x, s->y};
                if (MonitorFromPoint(corner, MONITOR_DEFAULTTONULL)) {
                    x = s->x;
                    y = s->y;
                }
            }
            maximized = s->maximized;
            // A window left visible comes back visible; one left hidden is not hidden again, or
            // the application could start with no window at all.
            show_now = show_now || s->visible;
            // last is seeded from the file, so fields that remember_state does not refresh (such
            // as the position while maximised) carry over.
            w->last = *s;
        }
    }
    // The size is kept in logical pixels and saved with the DPI of the window's monitor: it is
    // opened with the DPI of the monitor it will stand on (the primary one when Windows places
    // it), or on mixed-DPI screens it would change at every start.
    SIZE outer{};
    // x is set only when a saved position lies on an existing monitor. opening_at then sizes the
    // frame with the DPI of the area the window will cover.
    if (x != CW_USEDEFAULT) {
        const WindowOpening open = opening_at(
            x, y, w->width, w->height,
            [this](const ScreenRect& r) {
                const UINT dpi = calls_.area_dpi(RECT{r.left, r.top, r.right, r.bottom});
                return dpi ? dpi : 96u;
            },
            [&](int cx, int cy, unsigned dpi) {
                return frame_of(calls_, cx, cy, style, ex_style, dpi);
            });
        outer = SIZE{open.outer.width(), open.outer.height()};
    } else {
        const UINT dpi = calls_.area_dpi(RECT{0, 0, 1, 1});
        outer = outer_size(calls_, w->width, w->height, style, ex_style, dpi ? dpi : 96);
    }
    // Passing w.get() lets WM_NCCREATE attach the record. Messages sent during CreateWindowExW
    // already reach it, before it is in windows_.
    HWND hwnd =
        CreateWindowExW(ex_style, window_class, wide(desc.title).c_str(), style, x, y, outer.cx,
                        outer.cy, nullptr, nullptr, GetModuleHandleW(nullptr), w.get());
    if (!hwnd) {
        return err("the window cannot be made: " +
                   hresult_text(HRESULT_FROM_WIN32(GetLastError())));
    }
    w->hwnd = hwnd;
    // The raw pointer is taken before the move, because w is empty after emplace.
    Window* raw = w.get();
    windows_.emplace(desc.label, std::move(w));
    // ShowWindow can send activation and size messages at once, and these reach the handlers. By
    // now the record is in windows_, so find can see it.
    if (show_now) ShowWindow(hwnd, maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
    // Without a web environment, the window exists with no view, and navigate keeps the latest URL
    // in waiting_url.
    if (environment_) attach_web_view(*raw);
    return {};
}

WinShell::Window* WinShell::find(std::string_view label) {
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second->destroyed) return nullptr;
    return it->second.get();
}

// A late callback carrying an old serial gets nullptr once its label has been taken by a newer
// window.
WinShell::Window* WinShell::find(std::string_view label, std::uint64_t serial) {
    Window* w = find(label);
    return w && w->serial == serial ? w : nullptr;
}

void WinShell::retire(Window& w) {
    auto it = windows_.find(w.label);
    // The identity check leaves alone a different record that now holds the same label.
    if (it == windows_.end() || it->second.get() != &w) return;
    // The record is parked in retired_ rather than freed, so the running WindowProc can still use
    // w. The posted task removes it by serial once the destruction has returned.
    retired_.push_back(std::move(it->second));
    windows_.erase(it);
    // This runs inside the window's own destruction: the record itself goes afterwards.
    const std::uint64_t serial = w.serial;
    post_ui([this, serial] {
        std::erase_if(retired_, [serial](const auto& r) { return r->serial == serial; });
    });
}

Status WinShell::close_window(std::string_view label) {
    Window* w = find(label);
    if (!w) return missing(label);
    // The view and its page go with the window; the label is free again at once.
    if (w->hwnd && !DestroyWindow(w->hwnd)) {
        return err("the window cannot be closed: " +
                   hresult_text(HRESULT_FROM_WIN32(GetLastError())));
    }
    return {};
}

void WinShell::remember_state(Window& w) {
    if (!w.hwnd || w.offscreen) return;
    // Starting from last keeps the size and position of the last normal state while the window is
    // minimised or maximised.
    WindowState s = w.last;
    WINDOWPLACEMENT place{};
    place.length = sizeof place;
    s.maximized = IsZoomed(w.hwnd) != FALSE;
    if (!IsIconic(w.hwnd) && !s.maximized) {
        RECT client{};
        GetClientRect(w.hwnd, &client);
        const UINT dpi = dpi_of(calls_, w.hwnd);
        // Client sizes are stored in logical pixels at the window's current DPI. The position is
        // taken only from a visible window.
        s.width = to_logical(client.right - client.left, dpi);
        s.height = to_logical(client.bottom - client.top, dpi);
        RECT outer{};
        if (IsWindowVisible(w.hwnd) && GetWindowRect(w.hwnd, &outer)) {
            s.x = outer.left;
            s.y = outer.top;
            s.has_position = true;
        }
    }
    s.visible = IsWindowVisible(w.hwnd) != FALSE;
    s.decorated = true;
    s.fullscreen = false;
    w.last = s;
    window_state_.put(w.label, s);
}

// Every live window's state is refreshed, and then the file is written once.
void WinShell::save_states() {
    for (auto& [label, w] : windows_) {
        if (!w->destroyed) remember_state(*w);
    }
    window_state_.save();
}

WindowInfo WinShell::window_info(std::string_view label) {
    WindowInfo info;
    Window* w = find(label);
    // The default WindowInfo has exists false.
    if (!w) return info;
    info.exists = true;
    // An offscreen window is always reported as not visible.
    info.visible = !w->offscreen && IsWindowVisible(w->hwnd);
    info.focused = GetForegroundWindow() == w->hwnd;
    info.minimized = IsIconic(w->hwnd) != FALSE;
    return info;
}

Status WinShell::show(std::string_view label) {
    Window* w = find(label);
    if (!w) return missing(label);
    if (!w->offscreen) ShowWindow(w->hwnd, SW_SHOW);
    return {};
}

Status WinShell::hide(std::string_view label) {
    Window* w = find(label);
    if (!w) return missing(label);
    // Geometry is taken while the window is still visible, because remember_state reads the
    // position only from a visible window. The file is written at once.
    remember_state(*w);
    ShowWindow(w->hwnd, SW_HIDE);
    window_state_.save();
    return {};
}

Status WinShell::unminimize(std::string_view label) {
    Window* w = find(label);
    if (!w) return missing(label);
    // Does nothing unless the window is minimised.
    if (IsIconic(w->hwnd)) ShowWindow(w->hwnd, SW_RESTORE);
    return {};
}

Status WinShell::minimize(std::string_view label) {
    Window* w = find(label);
    if (!w) return missing(label);
    if (!w->offscreen) ShowWindow(w->hwnd, SW_MINIMIZE);
    return {};
}

Status WinShell::focus(std::string_view label) {
    Window* w = find(label);
    if (!w) return missing(label);
    if (w->offscreen) return {};
    // A hidden window is shown first. SetForegroundWindow can be refused by Windows, and that
    // refusal is returned as an error.
    if (!IsWindowVisible(w->hwnd)) ShowWindow(w->hwnd, SW_SHOW);
    BringWindowToTop(w->hwnd);
    if (!SetForegroundWindow(w->hwnd)) return err("the window cannot take the focus now");
    return {};
}

Status WinShell::set_title(std::string_view label, std::string_view title) {
    Window* w = find(label);
    if (!w) return missing(label);
    if (!SetWindowTextW(w->hwnd, wide(title).c_str())) {
        return err(hresult_text(HRESULT_FROM_WIN32(GetLastError())));
    }
    return {};
}

Status WinShell::navigate(std::string_view label, std::string_view url) {
    Window* w = find(label);
    if (!w) return missing(label);
    // Before the page is ready, the latest URL replaces any earlier waiting one, and the call
    // still succeeds.
    if (!w->ready()) {
        w->waiting_url = std::string(url);
        return {};
    }
    navigate_now(*w, std::string(url));
    return {};
}

void WinShell::navigate_now(Window& w, const std::string& url) {
    note_app_load(w.frame, url);
    const HRESULT hr = w.view->Navigate(wide(url).c_str());
    // The load noted by note_app_load is taken back off the end of app_loads when Navigate fails
    // to start, so the list holds only loads that actually started.
    if (FAILED(hr)) w.frame.app_loads.pop_back();
}

Status WinShell::run_script(std::string_view label, std::string_view script) {
    Window* w = find(label);
    if (!w) return missing(label);
    // Only the view is needed, not ready(): the script can run before the bridge scripts are in
    // place.
    if (!w->view) return err("the page of window \"" + std::string(label) + "\" is not ready");
    // The completion handler ignores its arguments, so the script's result and errors are dropped;
    // only a failure to start is reported.
    auto done = make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(
        IID_ICoreWebView2ExecuteScriptCompletedHandler, [](HRESULT, LPCWSTR) { return S_OK; });
    const HRESULT hr = w->view->ExecuteScript(wide(script).c_str(), done.get());
    if (FAILED(hr)) return err(hresult_text(hr));
    return {};
}

std::optional<std::string> WinShell::current_url(std::string_view label) {
    Window* w = find(label);
    // Returns nullopt for a missing window, a window with no view, or a Source that cannot be
    // read.
    if (!w || !w->view) return std::nullopt;
    LPWSTR source = nullptr;
    if (FAILED(w->view->get_Source(&source)) || !source) return std::nullopt;
    return take_co_string(source);
}

}  // namespace kv::win
