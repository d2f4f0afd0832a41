/*
 * Implements the recording shell: each call is appended to `calls`, windows live as FakeWindow
 * records keyed by label, and outcomes come from fields the test sets beforehand. Work the real
 * shell does on its UI thread, namely silent prints and yes/no questions, is posted to a queue
 * guarded by mutex_. That work runs only when the test calls drain_ui or run_ui_until. Only the
 * queue and the notifications are locked; calls, windows and the other records are not, so they
 * belong to whichever thread runs the UI work.
 */
#include "support/recording_shell.hpp"

#include <chrono>
#include <thread>

namespace kv::test {

void RecordingShell::post_ui(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    ui_queue_.push_back(std::move(fn));
}

// Each task is popped under the lock but run outside it, so a task may post more work, which this
// same loop then runs and counts.
int RecordingShell::drain_ui() {
    int n = 0;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            if (ui_queue_.empty()) return n;
            fn = std::move(ui_queue_.front());
            ui_queue_.pop_front();
        }
        fn();
        ++n;
    }
}

// Polls about once a millisecond. After the deadline it drains and checks once more, so with ms of
// 0 the loop is skipped and a single drain and check decide.
bool RecordingShell::run_ui_until(const std::function<bool()>& done, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        drain_ui();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    drain_ui();
    return done();
}

void RecordingShell::discard_ui() {
    for (;;) {
        // Each pass swaps out the whole queue and destroys it at the end of the pass, outside the
        // lock. Destruction may post again, so passes repeat until a check finds the queue empty.
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            if (ui_queue_.empty()) return;
            dropped.swap(ui_queue_);
        }
        // What the work held ends here, outside the lock: ending a task may post again.
    }
}

// The map's transparent comparator lets a string_view label be looked up without building a
// string.
FakeWindow* RecordingShell::find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
}

namespace {
Status missing(std::string_view label) {
    return err("no window " + std::string(label));
}
}  // namespace

// The call is recorded even when it fails. A label already in use gives "exists" and leaves the
// first window as it was.
Status RecordingShell::create_window(const WindowSpec& desc) {
    calls.push_back("create " + desc.label + " " + desc.url);
    if (find(desc.label)) return err("exists");
    FakeWindow w;
    w.desc = desc;
    w.title = desc.title;
    w.url = desc.url;
    w.visible = desc.visible;
    windows.emplace(desc.label, w);
    return {};
}

Status RecordingShell::close_window(std::string_view label) {
    calls.push_back("close " + std::string(label));
    auto it = windows.find(label);
    // Unlike missing(), this error text puts the label in quotes.
    if (it == windows.end()) return err("no window \"" + std::string(label) + "\"");
    windows.erase(it);
    return {};
}

// An unknown label yields a default WindowInfo. A known one reports true first, then its
// visibility, focus and minimized state.
WindowInfo RecordingShell::window_info(std::string_view label) {
    auto* w = find(label);
    if (!w) return {};
    return {true, w->visible, w->focused, w->minimized};
}

// Each window verb records itself before the lookup, so calls on unknown labels still appear in
// `calls`. It then fails through missing(), or applies its body and succeeds.
#define KV_WINDOW_CALL(verb, body)                                 \
    calls.push_back(std::string(verb) + " " + std::string(label)); \
    auto* w = find(label);                                         \
    if (!w) return missing(label);                                 \
    body;                                                          \
    return {};

Status RecordingShell::show(std::string_view label){
    KV_WINDOW_CALL("show", w->visible = true)} Status RecordingShell::hide(std::string_view label){
    KV_WINDOW_CALL("hide",
                   w->visible = false)} Status RecordingShell::unminimize(std::string_view label){
    KV_WINDOW_CALL("unminimize", w->minimized = false)} Status
    RecordingShell::focus(std::string_view label){KV_WINDOW_CALL("focus", w->focused = true)} Status
    RecordingShell::set_title(std::string_view label, std::string_view title){
        KV_WINDOW_CALL("title", w->title = std::string(title))} Status
    RecordingShell::navigate(std::string_view label, std::string_view url){
        KV_WINDOW_CALL("navigate", w->url = std::string(url))} Status
    RecordingShell::run_script(std::string_view label, std::string_view script) {
    // The script is recorded first. on_script, when set, then plays the page synchronously with
    // copies of the label and script.
    KV_WINDOW_CALL("script", scripts.emplace_back(label, script);
                   if (on_script) on_script(std::string(label), std::string(script)))
}
Status RecordingShell::minimize(std::string_view label){
    KV_WINDOW_CALL("minimize", w->minimized = true)} Status
    RecordingShell::set_badge(std::string_view label,
                              std::uint32_t count){KV_WINDOW_CALL("badge", w->badge = count)} Status
    RecordingShell::request_attention(std::string_view label,
                                      bool on){KV_WINDOW_CALL("attention", w->attention = on)}
#undef KV_WINDOW_CALL

// With url_reads_left set, every read spends one count, even for an unknown label. Set to 2, two
// reads answer and the third and later give nullopt.
std::optional<std::string> RecordingShell::current_url(std::string_view label) {
    if (url_reads_left) {
        if (*url_reads_left <= 0) return std::nullopt;
        --*url_reads_left;
    }
    auto* w = find(label);
    if (!w) return std::nullopt;
    return w->url;
}

void RecordingShell::clear_browsing_data(std::string_view label, std::function<void(Status)> done) {
    calls.push_back("clear " + std::string(label));
    // The completion runs before this returns, on the calling thread.
    done(find(label) ? Status{} : missing(label));
}

void RecordingShell::notify(std::string title, std::string body) {
    // Notifications are appended under the same mutex as the UI queue.
    std::lock_guard lock(mutex_);
    notifications.push_back({std::move(title), std::move(body)});
}

Status RecordingShell::open_url(std::string_view url) {
    calls.push_back("open " + std::string(url));
    // A failed open is still recorded in `calls` but never reaches opened_urls.
    if (fail_open_url) return err("no handler for this address");
    opened_urls.emplace_back(url);
    return {};
}

void RecordingShell::silent_print(std::string_view label, std::string printer,
                                  std::function<void(PrintOutcome)> done,
                                  SilentPrintOptions options) {
    // The real shell prints on the UI thread whatever thread asks: so does the double.
    post_ui([this, label = std::string(label), printer = std::move(printer), done = std::move(done),
             options = std::move(options)]() mutable {
        // Every request is recorded before the window check. One for an unknown label is listed in
        // calls, silent_prints and print_options, and then fails.
        calls.push_back("silent_print " + label + " " + printer);
        silent_prints.emplace_back(label, printer);
        print_options.push_back(options);
        if (!find(label)) {
            done(err("no window \"" + label + "\""));
        } else if (hold_prints) {
            // The job id comes from recording_printers, so held prints and spool_raw_printed draw
            // from one sequence.
            if (start_held_prints && options.job_started) {
                options.job_started(
                    SpoolJob{recording_printers.next_job_id++, {}, printer, "Kelvora print", 0});
            }
            // The completion waits here until the test calls or drops it.
            held_prints.push_back(std::move(done));
        } else {
            done(print_outcome);
        }
    });
}

void RecordingShell::open_print_box(std::string_view label) {
    calls.push_back("open_print_box " + std::string(label));
}

Status RecordingShell::create_tray(const TraySpec& desc, TrayHandlers h) {
    calls.push_back("create_tray " + desc.id);
    // A set tray_failure fails before anything is stored.
    if (tray_failure) return err(*tray_failure);
    tray = desc;
    tray_handlers = std::move(h);
    for (const auto& e : desc.menu) {
        // Every check entry starts unchecked; other kinds get no mark.
        if (e.kind == TrayEntryKind::check) tray_checks[e.id] = false;
    }
    return {};
}

bool RecordingShell::tray_shown() {
    // Both a made tray and a desktop that shows it are needed.
    return tray.has_value() && tray_on_desktop;
}

void RecordingShell::click_tray_entry(const std::string& id) {
    // Only check entries have marks, so other ids skip the flip and go straight to the handler.
    if (auto mark = tray_checks.find(id); mark != tray_checks.end()) mark->second = !mark->second;
    if (tray_handlers.menu_event) tray_handlers.menu_event(id);
}

void RecordingShell::exit(int code) {
    // Only records the code and keeps it in exit_code; nothing is stopped.
    calls.push_back("exit " + std::to_string(code));
    exit_code = code;
}

void RecordingShell::restart() {
    calls.push_back("restart");
}

}  // namespace kv::test

namespace kv::test {

void RecordingShell::ask_yes_no(std::string title, std::string text,
                                std::function<void(bool)> answer) {
    // The real shell opens the question on the UI thread whatever thread asks.
    post_ui([this, title = std::move(title), text = std::move(text),
             answer = std::move(answer)]() mutable {
        // The question waits with its callback until the test answers it.
        calls.push_back("ask_yes_no " + title);
        questions.push_back({std::move(title), std::move(text), std::move(answer)});
    });
}

}  // namespace kv::test
