// The Windows window shell: Win32 top-level windows hosting WebView2 views, local pages from a
// custom scheme, the script bridge, the tray and its balloons, the taskbar overlay, a single
// instance per user. Everything runs on the thread that calls `run` (a COM single-threaded
// apartment), except where a call says otherwise.
#pragma once

#include <windows.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell.hpp"
#include "platform/win/win.calls.hpp"
#include "platform/win/webview2.origins.hpp"
#include "platform/window_state.hpp"

struct ICoreWebView2Environment;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2DownloadStartingEventArgs;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2ProcessFailedEventArgs;
struct ITaskbarList3;

namespace kv::win {
struct PageDecision;
}

namespace kv::win {

struct ShellOptions {
    std::filesystem::path config_dir;  // .window-state.json
    std::filesystem::path data_dir;    // the web views' profile (cookies, storage, cache)
    // Off only in test programs that drive the tray, the dialog and the single instance on a PC
    // (or under Wine) without a WebView2 runtime: no web view can then be created.
    bool web_views = true;
    // The single-instance key; empty: the application id and the user.
    std::wstring instance_key;
    // Empty entries are the system's own calls; tests stand in for some.
    DesktopCalls calls;
    TrayRetry tray_retry;
};

// What `run` returns when the WebView2 runtime is missing or cannot start.
inline constexpr int no_runtime_exit_code = 2;

struct UiQueue;
struct Tray;

// Posts `fn` to the UI thread of the shell that owns `queue`; dropped once that shell has
// finished. For threads that may outlive the shell (a question still open at exit).
void post_to(const std::shared_ptr<UiQueue>& queue, std::function<void()> fn);

class WinShell final : public Shell {
  public:
    explicit WinShell(ShellOptions options);
    ~WinShell() override;
    WinShell(const WinShell&) = delete;
    WinShell& operator=(const WinShell&) = delete;

    // Claims the single instance (a later launch is forwarded to the first and returns 0), checks
    // for the WebView2 runtime (a message box and `no_runtime_exit_code` without one), runs
    // `startup` once and then the message loop until `exit`. Returns the exit code.
    int run(std::function<Status()> startup);
    bool restart_requested() const { return restart_; }
    int exit_code() const { return exit_code_; }
    // Runs last, after the exit handler, while this process still holds the single instance.
    void set_final_step(std::function<void()> step);
    // Lets the next instance start (before a restart launches it).
    void release_instance();

    void set_handlers(ShellHandlers handlers) override;
    void post_ui(std::function<void()> fn) override;
    Status create_window(const WindowSpec& desc) override;
    Status close_window(std::string_view label) override;
    WindowInfo window_info(std::string_view label) override;
    Status show(std::string_view label) override;
    Status hide(std::string_view label) override;
    Status unminimize(std::string_view label) override;
    Status minimize(std::string_view label) override;
    Status focus(std::string_view label) override;
    Status set_title(std::string_view label, std::string_view title) override;
    Status navigate(std::string_view label, std::string_view url) override;
    Status run_script(std::string_view label, std::string_view script) override;
    std::optional<std::string> current_url(std::string_view label) override;
    Status set_badge(std::string_view label, std::uint32_t count) override;
    Status request_attention(std::string_view label, bool on) override;
    void clear_browsing_data(std::string_view label, std::function<void(Status)> done) override;
    void notify(std::string title, std::string body) override;
    Status open_url(std::string_view url) override;
    void silent_print(std::string_view label, std::string printer,
                      std::function<void(PrintOutcome)> done,
                      SilentPrintOptions options = {}) override;
    void open_print_box(std::string_view label) override;
    Status create_tray(const TraySpec& desc, TrayHandlers handlers) override;
    bool tray_shown() override;
    void ask_yes_no(std::string title, std::string text, std::function<void(bool)> answer) override;
    void exit(int code) override;
    void restart() override;
    Printers& printers() override;

    struct Window;
    // A window that is still there; null otherwise. UI thread.
    Window* find(std::string_view label);
    // The same, only while it is the record (and view) of `serial`.
    Window* find(std::string_view label, std::uint64_t serial);
    const ShellHandlers& handlers() const { return handlers_; }
    HWND message_window() const { return message_hwnd_; }
    const std::shared_ptr<UiQueue>& ui_queue() const { return queue_; }
    const DesktopCalls& calls() const { return calls_; }

  private:
    friend struct WindowProc;
    friend struct MessageProc;

    void create_message_window();
    void run_queue();
    // The way out: window state, the exit handler, the final step. Once.
    void finish();
    bool claim_instance();
    Status start_web_views();
    // webview2.view.cpp
    void attach_web_view(Window& w);
    void on_web_message(Window& w, ICoreWebView2WebMessageReceivedEventArgs* args);
    HRESULT on_download(Window& w, ICoreWebView2DownloadStartingEventArgs* args);
    void note_origin_of(ICoreWebView2NavigationStartingEventArgs* args);
    void on_process_failed(Window& w, ICoreWebView2ProcessFailedEventArgs* args);
    void navigate_now(Window& w, const std::string& url);
    void remember_state(Window& w);
    void save_states();
    // webview2.engine.cpp: a page that went down, and a web engine that went away.
    void on_page_decision(Window& w, const PageDecision& d);
    void retry_first_page(Window& w);
    void recreate_web_views();
    void restart_environment();
    void view_failed(Window& w, HRESULT hr);
    void on_engine_timer();
    // Retires a destroyed window's record: its label is free at once, the record itself goes
    // once the destruction is over.
    void retire(Window& w);
    void fill_calls();
    // win.tray.cpp: the icon placed, tried again while the notification area refuses it, and
    // the balloons that wait for it.
    void on_tray_message(WPARAM wparam, LPARAM lparam);
    void on_taskbar_created();
    void on_tray_timer();
    bool place_tray_icon(bool may_exist);
    void retry_tray_icon();
    void tray_icon_placed();
    void show_balloon(const std::string& title, const std::string& body);  // win.notify.cpp
    // win.badge.cpp
    ITaskbarList3* taskbar();
    Status apply_badge(Window& w);

    ShellOptions options_;
    DesktopCalls calls_;
    ShellHandlers handlers_;
    std::shared_ptr<UiQueue> queue_;
    HWND message_hwnd_ = nullptr;
    HANDLE instance_mutex_ = nullptr;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    std::vector<std::unique_ptr<Window>> retired_;
    std::uint64_t next_serial_ = 0;
    bool engine_restarting_ = false;  // a new environment is on its way
    int engine_attempts_ = 0;         // failed environment starts in a row
    bool session_ending_ = false;
    WindowStateStore window_state_;
    std::unique_ptr<Printers> printers_;
    std::unique_ptr<Tray> tray_;
    // Every web origin a frame of a view went to: what a sign-out clears.
    OriginBook origins_;
    ICoreWebView2Environment* environment_ = nullptr;  // owned
    ITaskbarList3* taskbar_ = nullptr;                 // owned
    bool taskbar_tried_ = false;
    std::function<void()> final_step_;
    bool started_ = false;
    bool exiting_ = false;
    bool finished_ = false;
    bool states_taken_ = false;
    bool restart_ = false;
    int exit_code_ = 0;
};

}  // namespace kv::win
