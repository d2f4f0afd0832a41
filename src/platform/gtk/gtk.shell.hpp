// The Linux window shell: GTK 3 windows with WebKitGTK views, local pages from a custom scheme,
// the script bridge, GApplication's single instance and desktop notifications over D-Bus. One
// file per seam: gtk.shell.cpp (the application, exit and restart), gtk.window.cpp, gtk.badge.cpp,
// gtk.notify.cpp, gtk.tray.cpp, gtk.dialog.cpp, gtk.print.cpp, webkit.navigation.cpp,
// webkit.bridge.cpp, webkit.scheme.cpp, webkit.download.cpp, webkit.data.cpp, webkit.tls.cpp.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/gtk.tray.hpp"
#include "platform/shell.hpp"
#include "platform/window_state.hpp"

namespace kv::gtk {

struct ShellOptions {
    bool automation = false;  // accept a WebDriver session and hand it the main view
    std::filesystem::path config_dir;
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
    // Where the web process extension (kv_webext.so) is; empty: "webext" beside the program.
    std::filesystem::path extension_dir;
};

// Closes every open print box as if its Cancel were pressed (gtk.print.cpp). UI thread.
void close_print_boxes();

class GtkShell final : public Shell {
  public:
    explicit GtkShell(ShellOptions options);
    ~GtkShell() override;

    // Runs the event loop. `startup` runs once on the UI thread when this process is the first
    // instance; a later launch reaches the second-launch handler instead. Returns the exit code.
    int run(std::function<Status()> startup);
    bool restart_requested() const { return restart_; }
    int exit_code() const;
    // Runs last in the shutdown, after the exit handler, while this process still holds the
    // single-instance name: the place to wind down what must end before another instance starts.
    void set_final_step(std::function<void()> step);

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

    // The web view and the top-level window of a window that is still there; null otherwise.
    // UI thread.
    WebKitWebView* web_view(std::string_view label);
    GtkWindow* toplevel(std::string_view label);
    // The window's main-frame document now (see gtk.window.hpp); 0 without the window. UI thread.
    std::uint64_t document_of(std::string_view label);
    // A silent print that held the window's page has laid it out, or given up: the navigations
    // waiting for it go on once no other print holds the page. UI thread.
    void release_page(const std::string& label);

    struct Window;  // gtk.window.hpp

  private:
    // gtk.shell.cpp: the application.
    void ensure_context();
    void on_activate();
    void on_shutdown();
    void set_default_icons();
    bool register_instance();
    bool hold_instance_lock();

    // gtk.window.cpp
    Window* find(std::string_view label);
    void remember_state(Window& w);

    // webkit.navigation.cpp
    void install_navigation_guard();
    // The top document's announcements of where it is going, into the window's record.
    void listen_for_announcements(Window& w, WebKitUserContentManager* ucm);
    // The policy decisions, redirects, load events and web process ends of the window's view.
    void guard_navigation(Window& w);
    // Loads `url` as the application's own navigation of the window's main frame.
    void load(Window& w, const std::string& url);
    // Whether the window may be brought back once more (a few times a minute at most).
    bool may_recover(Window& w);
    // Brings a window whose web process ended, or whose page could not load, back to a page,
    // now or after a wait.
    void after_crash(Window& w, bool on_crash_page);
    // Leaves the window on its crash page and tries its first page again later, each wait
    // longer than the last.
    void wait_on_crash_page(Window& w, bool on_crash_page);

    // The rest of a main-frame navigation's decision once nothing holds it back: the handler's
    // verdict acted on. TRUE when it decided (refused); FALSE to let WebKit go on.
    gboolean decide_main(Window& w, WebKitPolicyDecision* decision, const Navigation& main,
                         bool by_user);

    // webkit.page_hold.cpp: while a silent print has yet to lay out the page, the main frame's
    // next navigations wait for it, a few seconds at most.
    void hold_page(Window& w);
    // Keeps the decision for later when the page is held; false when it is not.
    bool hold_navigation(Window& w, WebKitPolicyDecision* decision, const Navigation& main,
                         bool by_user);
    void let_held_go(Window& w);

    // webkit.download.cpp
    void watch_downloads();
    // A response the view would save rather than show: saved only when the window's top
    // document asked for it by a user action; refused otherwise. Always decides.
    gboolean decide_download(Window& w, WebKitResponsePolicyDecision* decision);
    // A link with a `download` attribute that the top document followed.
    gboolean decide_link_download(Window& w, WebKitPolicyDecision* decision, const std::string& url,
                                  bool by_user);

    // gtk.notify.cpp
    void send_notification(const std::string& title, const std::string& body);

    // webkit.bridge.cpp: the bridge of the window's local pages, handed to the core's handler.
    void wire_bridge(WebKitUserContentManager* ucm, const std::string& label);

    static void activate_cb(GApplication*, gpointer self);
    static void shutdown_cb(GApplication*, gpointer self);

    ShellOptions options_;
    GtkApplication* app_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    ShellHandlers handlers_;
    std::function<Status()> startup_;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    WindowStateStore window_state_;
    std::unique_ptr<Printers> printers_;
    std::unique_ptr<TrayIcon, TrayIconDeleter> tray_;
    bool started_ = false;
    bool exiting_ = false;
    bool restart_ = false;
    int exit_code_ = 0;
    WebKitWebView* automation_view_ = nullptr;
    bool extension_found_ = false;
    bool states_taken_ = false;
    bool primary_ = false;
    std::function<void()> final_step_;
    int instance_lock_ = -1;
    // The notification server's answer to whether it reads markup in bodies (gtk.notify.cpp).
    bool notify_caps_known_ = false;
    bool notify_markup_ = true;
    std::vector<std::pair<std::string, std::string>> notify_waiting_;  // title, body
    GObjectPtr<GCancellable> notify_cancel_;

    friend struct AppSignals;
    friend struct WindowSignals;
    friend struct NavigationSignals;
    friend struct DownloadSignals;
    friend struct NotifySignals;
};

}  // namespace kv::gtk
