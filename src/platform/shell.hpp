// The window shell as the core sees it. Only `main` picks the real backend (GTK/WebKitGTK on
// Linux); unit tests use the recording double in tests/support. Every call here is made on the UI
// thread unless it says otherwise; results come back as values or error texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/printers.hpp"
#include "platform/tray.hpp"

namespace kv {

class Printers;

struct WindowSpec {
    std::string label;
    std::string title;
    std::string url;  // first page
    int width = 800;  // inner size, logical pixels
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool visible = true;
    std::string page_script;       // injected at document start into the main frame; empty: none
    bool navigation_hook = false;  // apply the navigation handlers to main-frame navigations
    bool restore_state = true;     // restore and keep the window state kept for this label
    // Never shown, never focused, never in the taskbar, yet its page runs at full speed however
    // long it stays unseen (a hidden view would be throttled). `visible` is ignored.
    bool offscreen = false;
    // Where the window waits when its page keeps crashing, until it tries its first page again;
    // empty: it stays blank meanwhile.
    std::string crash_url;
    // The same when it is the web engine itself that keeps stopping, not the network (the service
    // may well answer); empty: crash_url.
    std::string stopped_url;
};

struct WindowInfo {
    bool exists = false;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
};

enum class WindowEvent { close_requested, destroyed, focus_gained };

// One call from a local page through `bridge.invoke`.
struct BridgeCall {
    std::string window;  // label of the calling window
    std::string command;
    std::string args_json;  // JSON text; key order as the page wrote it
    // The arguments already parsed (key order kept), when the shell read the message itself;
    // they take the place of `args_json`.
    std::optional<Json> args;
};

// Outcome of one silent print: success, or the platform's error text.
using PrintOutcome = Status;

struct SilentPrintOptions {
    // A print that has not gone to the printer by then never does: it fails instead. A caller
    // that waits for the outcome sets this well inside its own wait, so that a print it gave up
    // on cannot come out later, showing whatever the window shows by then.
    std::optional<std::chrono::steady_clock::time_point> start_by;
    // Told the spooler's job that carries the page, once it exists (any thread).
    SpoolJobStarted job_started;
    // The page is the one the window shows now, and the window must not leave it before it has
    // been laid out for the printer: the main frame's next navigation waits for that, a few
    // seconds at most. Should the window have moved on all the same, nothing is printed and the
    // outcome is `print_page_left`. Set only from the UI thread.
    bool holds_page = false;
    // At most this much paper (millimetres) goes out: the pages past it are not printed, and
    // `pages_cut` hears how many pages the whole page would have taken (UI thread). 0: no bound.
    double max_paper_mm = 0;
    std::function<void(int pages, int printed)> pages_cut;
};

// The outcome of a silent print whose window left the page before it could be laid out.
inline constexpr std::string_view print_page_left = "the page moved on before it was printed";

// Settles one bridge call: success carries JSON text, failure a plain error text.
using BridgeReply = std::function<void(Result<std::string>)>;

// A navigation of a window created with `navigation_hook`.
struct Navigation {
    std::string url;      // where it goes
    std::string leaving;  // the page it leaves; for a redirect, the address that redirected
    // The top document started it itself (a link, a form or a script of its own, or a redirect
    // of such a navigation), or the application did. False when another frame sent the main
    // frame there (an iframe setting `top.location`) or the shell cannot tell who did.
    bool by_top = true;
    // A user action in the top document (a click or a key) stands behind it, one not used up by
    // an earlier navigation.
    bool by_user = false;
    // The main frame's document it leaves: a number that changes each time a new document is
    // shown (a reload too); 0 when the shell cannot tell documents apart.
    std::uint64_t document = 0;
    // That document came by its own top document's navigation or the application's, not by
    // another frame sending the window there.
    bool document_by_top = true;
};

// What may become of a navigation that the shell cannot yet tell to be the main frame's.
enum class FrameCheck {
    allowed,       // it may load, in whichever frame
    main_refused,  // not in the main frame (held back there); an iframe may load it
    refused,       // in no frame: an address only the top document itself may go to
};

// A download a page asks for: `url` is what would be saved, `page` the document asking.
struct DownloadRequest {
    std::string url;
    std::string page;
    bool by_user = false;  // a user action in the top document started it
};

struct ShellHandlers {
    // Returns false to keep the window open (close requested only).
    std::function<bool(const std::string& label, WindowEvent)> window_event;
    // A navigation of the main frame of a window created with `navigation_hook`: the handler acts
    // on it and returns false to keep the page where it is. The shell calls it before the page
    // leaves, or, when the shell had to ask `navigation_check` first, as soon as it knows the
    // navigation is the main frame's (a refused one has then been held back already).
    std::function<bool(const std::string& label, const Navigation&)> navigation;
    // Would `navigation` let this address load, and may an iframe? Asked, with no effect of its
    // own, when the shell cannot yet tell a main-frame navigation from an iframe's.
    std::function<FrameCheck(const std::string& label, const Navigation&)> navigation_check;
    // Addresses by which the top document asks the application to act rather than to load
    // anything (a receipt print). A shell that hears the top document ask before the navigation
    // is decided hands it to `navigation` at once, so that a later navigation of the page cannot
    // call it off, and never loads it.
    std::function<bool(std::string_view url)> acts_at_once;
    // May the main frame's document save this download? Asked before anything is written.
    std::function<bool(const std::string& label, const DownloadRequest&)> download;
    // A download that was let through has ended: saved in the download folder as `file_name`,
    // or not saved at all.
    std::function<void(const std::string& label, const std::string& file_name, bool saved)>
        download_done;
    std::function<void()> second_launch;
    std::function<void()> exit;
    // Calls from local pages only: the shell drops every call from any other origin.
    std::function<void(BridgeCall, BridgeReply)> bridge;
};

class Shell {
  public:
    virtual ~Shell() = default;

    virtual void set_handlers(ShellHandlers handlers) = 0;

    // Safe from any thread: runs `fn` on the UI thread later.
    virtual void post_ui(std::function<void()> fn) = 0;
    // Once the event loop has ended: destroys the UI work still waiting, and the tasks waiting on
    // it, without running it. A shell whose loop's end drops that work itself, or keeps it
    // unreachable for good, need do nothing.
    virtual void discard_ui() {}

    virtual Status create_window(const WindowSpec& desc) = 0;
    // Destroys the window and its web view (its page and web process go with it); a window of
    // the same label can be made anew afterwards.
    virtual Status close_window(std::string_view label) {
        return err("no window labelled \"" + std::string(label) + "\" can be closed here");
    }
    virtual WindowInfo window_info(std::string_view label) = 0;
    virtual Status show(std::string_view label) = 0;
    virtual Status hide(std::string_view label) = 0;
    virtual Status unminimize(std::string_view label) = 0;
    virtual Status minimize(std::string_view label) = 0;
    virtual Status focus(std::string_view label) = 0;
    virtual Status set_title(std::string_view label, std::string_view title) = 0;
    virtual Status navigate(std::string_view label, std::string_view url) = 0;
    virtual Status run_script(std::string_view label, std::string_view script) = 0;
    virtual std::optional<std::string> current_url(std::string_view label) = 0;

    // Unread badge drawn onto the window icon (0 removes it) and the attention request.
    virtual Status set_badge(std::string_view label, std::uint32_t count) = 0;
    virtual Status request_attention(std::string_view label, bool on) = 0;

    // Wipes cookies, storage and cache of the window's web view; `done` runs on the UI thread.
    virtual void clear_browsing_data(std::string_view label, std::function<void(Status)> done) = 0;

    // Desktop notification, sent without waiting for the notification server. Any thread.
    virtual void notify(std::string title, std::string body) = 0;

    // Opens an address in the system's default browser, mail or phone handler.
    virtual Status open_url(std::string_view url) = 0;

    // Prints the window's current page on `printer` with no dialog (zero margins, backgrounds,
    // no header or footer); success means the spooler reports the page printed. `done` runs at
    // most once, on the UI thread; it is dropped unrun only when the print can never report.
    // Any thread.
    virtual void silent_print(std::string_view label, std::string printer,
                              std::function<void(PrintOutcome)> done,
                              SilentPrintOptions options = {}) = 0;
    // The web view's own print dialog for the window's current page; never the page's own
    // print function. Failures are ignored.
    virtual void open_print_box(std::string_view label) = 0;

    // The tray icon with its menu, shown by the application's default window icon. Fails when
    // the icon or its menu cannot be made; a desktop without a tray is no failure.
    virtual Status create_tray(const TraySpec& desc, TrayHandlers handlers) = 0;
    // Whether the desktop shows the tray icon now (a panel took it); false without a tray.
    virtual bool tray_shown() = 0;
    // A yes/no question in a small window of its own; returns at once. `answer` runs at most once,
    // on the UI thread: true for Yes, false for No or a closed window. Any thread.
    virtual void ask_yes_no(std::string title, std::string text,
                            std::function<void(bool)> answer) = 0;

    virtual void exit(int code) = 0;
    virtual void restart() = 0;

    virtual Printers& printers() = 0;
};

}  // namespace kv
