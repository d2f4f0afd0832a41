// The application on Windows: the single instance, the WebView2 runtime check, the message loop
// with its queue of work from other threads, and the way out (exit and restart).
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>

#include <objbase.h>
#include <shellscalingapi.h>
#include <shobjidl.h>

#include "base/config.hpp"
#include "platform/win/webview2.loader.hpp"
#include "platform/win/win.convert.hpp"
#include "platform/win/win.instance.hpp"
#include "platform/win/win.shell.hpp"
#include "platform/win/win.tray.hpp"
#include "platform/win/win.window.hpp"
#include "platform/win/winspool.printers.hpp"

namespace kv::win {

// Work posted from any thread, run in order on the UI thread. What is still queued when the loop
// ends is dropped unrun.
struct UiQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> work;
    HWND hwnd = nullptr;
    bool closed = false;
};

namespace {

constexpr UINT run_queue_message = WM_APP + 1;

// Shown when the program cannot start for want of its web engine: what is missing and what to
// install, in both languages.
constexpr const char* no_runtime_text =
    "এই কম্পিউটারে Microsoft Edge WebView2 Runtime নেই, তাই Kelvora চালু হতে পারছে না। "
    "Microsoft থেকে WebView2 Runtime (Evergreen) ইনস্টল করে আবার Kelvora চালু করুন।\n\n"
    "Kelvora cannot start: the Microsoft Edge WebView2 Runtime is not installed on this PC. "
    "Install the WebView2 Runtime (Evergreen) from Microsoft, then start Kelvora again.";
constexpr const char* runtime_failed_text =
    "Microsoft Edge WebView2 Runtime চালু হলো না, তাই Kelvora চালু হতে পারছে না। "
    "Microsoft থেকে WebView2 Runtime (Evergreen) আবার ইনস্টল করে Kelvora চালু করুন।\n\n"
    "Kelvora cannot start: the Microsoft Edge WebView2 Runtime did not start. Install the "
    "WebView2 Runtime (Evergreen) from Microsoft again, then start Kelvora again.";

void message_box(const std::string& text, UINT icon) {
    MessageBoxW(nullptr, wide(text).c_str(), wide(config::product_name).c_str(),
                MB_OK | icon | MB_SETFOREGROUND | MB_TOPMOST);
}

UINT taskbar_created_message() {
    static const UINT m = RegisterWindowMessageW(L"TaskbarCreated");
    return m;
}

}  // namespace

struct MessageProc {
    static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
        if (msg == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, LONG_PTR(create->lpCreateParams));
        }
        auto* shell = reinterpret_cast<WinShell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (!shell) return DefWindowProcW(hwnd, msg, wparam, lparam);
        if (msg == run_queue_message) {
            shell->run_queue();
            return 0;
        }
        if (msg == tray_message) {
            shell->on_tray_message(wparam, lparam);
            return 0;
        }
        if (msg == second_launch_message) {
            // Arguments of a later launch are never looked at.
            if (shell->started_ && shell->handlers_.second_launch) {
                shell->handlers_.second_launch();
            }
            return 0;
        }
        if (msg == taskbar_created_message() && taskbar_created_message() != 0) {
            shell->on_taskbar_created();
            return 0;
        }
        if (msg == WM_TIMER && wparam == engine_timer) {
            shell->on_engine_timer();
            return 0;
        }
        if (msg == WM_TIMER && wparam == tray_timer) {
            shell->on_tray_timer();
            return 0;
        }
        if (msg == WM_ENDSESSION && wparam) {
            // Windows is signing the user out or shutting down: the window state is saved and
            // the background work ends, but a waiting update is not installed now. The shutdown
            // would kill its installer part-way, perhaps with no program left to start; the
            // update waits for the next exit or start.
            shell->session_ending_ = true;
            shell->exit(0);
            shell->finish();
            return 0;
        }
        return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
};

WinShell::WinShell(ShellOptions options)
    : options_(std::move(options)),
      calls_(options_.calls),
      queue_(std::make_shared<UiQueue>()),
      window_state_(options_.config_dir / ".window-state.json"),
      printers_(make_winspool_printers()),
      origins_(options_.data_dir.empty() ? std::filesystem::path()
                                         : options_.data_dir / "web-origins.txt") {
    fill_calls();
    window_state_.load();
    create_message_window();
}

void WinShell::fill_calls() {
    DesktopCalls& c = calls_;
    if (!c.notify_icon) {
        c.notify_icon = [](DWORD message, NOTIFYICONDATAW* data) {
            return Shell_NotifyIconW(message, data);
        };
    }
    if (!c.set_overlay) {
        c.set_overlay = [this](HWND window, HICON icon, const wchar_t* description) {
            ITaskbarList3* bar = taskbar();
            if (!bar) return HRESULT(REGDB_E_CLASSNOTREG);
            return bar->SetOverlayIcon(window, icon, description);
        };
    }
    if (!c.window_dpi) c.window_dpi = [](HWND window) { return GetDpiForWindow(window); };
    if (!c.area_dpi) {
        c.area_dpi = [](const RECT& area) {
            UINT x = 0;
            UINT y = 0;
            HMONITOR monitor = MonitorFromRect(&area, MONITOR_DEFAULTTONEAREST);
            if (monitor && SUCCEEDED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y)) && x) {
                return x;
            }
            return GetDpiForSystem();
        };
    }
    if (!c.frame_for_dpi) {
        c.frame_for_dpi = [](RECT* rect, DWORD style, DWORD ex_style, UINT dpi) {
            return AdjustWindowRectExForDpi(rect, style, FALSE, ex_style, dpi);
        };
    }
}

WinShell::~WinShell() {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->closed = true;
        queue_->work.clear();
    }
    tray_.reset();
    // The windows themselves go with the thread, later: they must not find their records then.
    for (auto& [label, w] : windows_) {
        if (w->hwnd) SetWindowLongPtrW(w->hwnd, GWLP_USERDATA, 0);
    }
    windows_.clear();
    if (message_hwnd_) DestroyWindow(message_hwnd_);
    if (taskbar_) taskbar_->Release();
    if (environment_) environment_->Release();
    release_instance();
}

void WinShell::create_message_window() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = MessageProc::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = message_window_class;
    RegisterClassExW(&wc);
    // A hidden top-level window, not a message-only one: those never hear that the taskbar came
    // back (Explorer restarted), and the tray icon would be lost.
    message_hwnd_ = CreateWindowExW(WS_EX_TOOLWINDOW, message_window_class, L"", WS_POPUP, 0, 0, 0,
                                    0, nullptr, nullptr, wc.hInstance, this);
    std::lock_guard lock(queue_->mutex);
    queue_->hwnd = message_hwnd_;
}

void WinShell::run_queue() {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(queue_->mutex);
            if (queue_->work.empty() || queue_->closed) return;
            fn = std::move(queue_->work.front());
            queue_->work.pop_front();
        }
        fn();
    }
}

void post_to(const std::shared_ptr<UiQueue>& queue, std::function<void()> fn) {
    std::lock_guard lock(queue->mutex);
    if (queue->closed || !queue->hwnd) return;
    const bool idle = queue->work.empty();
    queue->work.push_back(std::move(fn));
    // One wake-up for a run of work: the queue is drained whole each time.
    if (idle) PostMessageW(queue->hwnd, run_queue_message, 0, 0);
}

void WinShell::post_ui(std::function<void()> fn) {
    post_to(queue_, std::move(fn));
}

bool WinShell::claim_instance() {
    const std::wstring key = options_.instance_key.empty() ? instance_key() : options_.instance_key;
    instance_mutex_ = claim_or_forward(key);
    if (!instance_mutex_) return false;
    // From now on a later launch finds this process by its message window's name.
    SetWindowTextW(message_hwnd_, key.substr(key.find(L'\\') + 1).c_str());
    return true;
}

void WinShell::release_instance() {
    if (message_hwnd_) SetWindowTextW(message_hwnd_, L"");
    if (instance_mutex_) {
        ReleaseMutex(instance_mutex_);
        CloseHandle(instance_mutex_);
        instance_mutex_ = nullptr;
    }
}

Status WinShell::start_web_views() {
    bool done = false;
    Status outcome;
    auto started = create_environment(options_.data_dir / "WebView2",
                                      [&](Result<ICoreWebView2Environment*> env) {
                                          done = true;
                                          if (env) {
                                              environment_ = *env;
                                          } else {
                                              outcome = err(env.error());
                                          }
                                      });
    if (!started) return started;
    // The environment comes back through the message loop.
    MSG msg;
    while (!done && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (!done) return err("the program was closed while WebView2 started");
    return outcome;
}

int WinShell::run(std::function<Status()> startup) {
    if (!message_hwnd_) {
        message_box("error while running " + std::string(config::product_name) +
                        " Desktop: no message window",
                    MB_ICONERROR);
        return 1;
    }
    if (!claim_instance()) return 0;  // forwarded to the running instance
    if (options_.web_views) {
        if (auto version = webview2_runtime_version(); !version) {
            std::fprintf(stderr, "kelvora: %s\n", version.error().c_str());
            message_box(no_runtime_text, MB_ICONERROR);
            return no_runtime_exit_code;
        }
        if (auto started = start_web_views(); !started) {
            std::fprintf(stderr, "kelvora: WebView2: %s\n", started.error().c_str());
            message_box(std::string(runtime_failed_text) + "\n\n" + started.error(), MB_ICONERROR);
            return no_runtime_exit_code;
        }
    }
    started_ = true;
    if (startup) {
        if (auto r = startup(); !r) {
            const std::string text = "error while running " + std::string(config::product_name) +
                                     " Desktop: " + r.error();
            std::fprintf(stderr, "%s\n", text.c_str());
            message_box(text, MB_ICONERROR);
            exiting_ = true;
            exit_code_ = 1;
        }
    }
    MSG msg;
    while (!exiting_ && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    finish();
    return exit_code_;
}

void WinShell::finish() {
    if (finished_) return;
    finished_ = true;
    if (!states_taken_) save_states();
    window_state_.save();
    if (started_ && handlers_.exit && !session_ending_) handlers_.exit();
    // Still the running instance here: a launch meanwhile reaches this process (which is
    // leaving) instead of starting a second one.
    if (final_step_) final_step_();
    {
        std::lock_guard lock(queue_->mutex);
        queue_->closed = true;
        queue_->work.clear();
    }
}

void WinShell::set_final_step(std::function<void()> step) {
    final_step_ = std::move(step);
}

void WinShell::set_handlers(ShellHandlers handlers) {
    handlers_ = std::move(handlers);
}

void WinShell::exit(int code) {
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
    // The windows go at once, whatever the rest of the shutdown takes: their state first (a hidden
    // window would be saved as hidden), then off the screen.
    save_states();
    states_taken_ = true;
    for (auto& [label, w] : windows_) {
        if (w->hwnd) ShowWindow(w->hwnd, SW_HIDE);
    }
    if (tray_) {
        KillTimer(message_hwnd_, tray_timer);
        tray_->held.clear();
        // Also when the icon was never confirmed: an add that timed out may have placed it
        // after all, and it would stay in the notification area until a pointer passed over it.
        NOTIFYICONDATAW d{};
        d.cbSize = sizeof d;
        d.hWnd = message_hwnd_;
        d.uID = tray_icon_id;
        calls_.notify_icon(NIM_DELETE, &d);
        tray_->shown = false;
    }
    PostQuitMessage(code);
}

void WinShell::restart() {
    restart_ = true;
    exit(0);
}

Printers& WinShell::printers() {
    return *printers_;
}

}  // namespace kv::win
