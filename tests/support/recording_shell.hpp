// The recording platform double: a Shell that keeps windows as plain records and writes down
// every call, for unit tests of the core.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/printers.hpp"
#include "platform/shell.hpp"

namespace kv::test {

struct FakeWindow {
    WindowSpec desc;
    std::string title;
    std::string url;
    bool visible = true;
    bool focused = false;
    bool minimized = false;
    std::uint32_t badge = 0;
    bool attention = false;
};

struct Notification {
    std::string title;
    std::string body;
};

class RecordingPrinters final : public Printers {
  public:
    std::vector<std::string> printers;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> jobs;
    // Runs inside every call, on the caller's thread (tests check which thread that is).
    std::function<void()> on_call;
    std::vector<std::string> list_installed_printers() override {
        if (on_call) on_call();
        return printers;
    }
    Status spool_raw(const std::string& name, std::span<const std::uint8_t> data) override {
        if (on_call) on_call();
        jobs.emplace_back(name, std::vector<std::uint8_t>(data.begin(), data.end()));
        return {};
    }
    // What queue_ready answers, and what a followed raw job ends with once taken.
    Status ready_outcome;
    Status printed_outcome;
    std::vector<FollowLimits> printed_limits;
    // The spooler's id of the next job taken; each job taken gets the next one.
    int next_job_id = 100;
    // What job_printed answers, by job id (a job not listed: "unknown"), and the ids asked about.
    std::map<int, Status> job_fates;
    std::vector<std::pair<std::string, int>> fates_asked;
    // When set, installed_printers fails with this text.
    std::optional<std::string> list_failure;
    Status queue_ready(const std::string&) override {
        if (on_call) on_call();
        return ready_outcome;
    }
    Result<std::vector<std::string>> installed_printers() override {
        if (on_call) on_call();
        if (list_failure) return err(*list_failure);
        return printers;
    }
    Status spool_raw_printed(const std::string& name, std::span<const std::uint8_t> data,
                             const FollowLimits& limits, const SpoolJobStarted& started) override {
        printed_limits.push_back(limits);
        if (auto ready = queue_ready(name); !ready) return ready;
        if (started) started(SpoolJob{next_job_id++, {}, name, std::string(spool_doc_name), 0});
        jobs.emplace_back(name, std::vector<std::uint8_t>(data.begin(), data.end()));
        return printed_outcome;
    }
    // Runs at the start of every job_printed, outside the lock: several may be asked at once.
    std::function<void(const SpoolJob&)> on_fate;
    Status job_printed(const SpoolJob& job, const FollowLimits&) override {
        if (on_fate) on_fate(job);
        std::lock_guard lock(fates_mutex);
        fates_asked.emplace_back(job.printer, job.id);
        auto it = job_fates.find(job.id);
        if (it == job_fates.end()) return err("unknown job");
        return it->second;
    }
    std::mutex fates_mutex;
};

class RecordingShell final : public Shell {
  public:
    // Every call, in order, as "verb label [argument]".
    std::vector<std::string> calls;
    std::map<std::string, FakeWindow, std::less<>> windows;
    std::vector<Notification> notifications;
    std::vector<std::string> opened_urls;
    ShellHandlers handlers;
    std::optional<int> exit_code;
    bool fail_open_url = false;
    RecordingPrinters recording_printers;
    // Silent prints asked for, as (label, printer). With `hold_prints`, their completions wait in
    // `held_prints` for the test to run or drop; otherwise each completes at once with
    // `print_outcome`.
    std::vector<std::pair<std::string, std::string>> silent_prints;
    std::vector<SilentPrintOptions> print_options;
    bool hold_prints = false;
    // With `hold_prints`: a held print's job is at the spooler at once (its `job_started` hears
    // it), as the real shell's is once the page has been made, while its outcome is still held.
    bool start_held_prints = false;
    Status print_outcome;
    std::vector<std::function<void(PrintOutcome)>> held_prints;
    // The tray as made, its handlers, and the check marks the menu keeps (by entry id).
    // `tray_failure` makes creating it fail with that text.
    std::optional<TraySpec> tray;
    TrayHandlers tray_handlers;
    std::map<std::string, bool, std::less<>> tray_checks;
    std::optional<std::string> tray_failure;
    // Whether a panel shows the tray icon once it is made (false: a desktop with no tray).
    bool tray_on_desktop = true;
    // Clicks a menu entry as a user would: a check entry's mark flips, then the handler runs.
    void click_tray_entry(const std::string& id);
    // When set, `current_url` answers this many more times and then fails, as a web view does
    // whose page is gone.
    std::optional<int> url_reads_left;
    // Questions asked; each waits in `answer` for the test to answer it (on the UI thread).
    struct Question {
        std::string title;
        std::string text;
        std::function<void(bool)> answer;
    };
    std::vector<Question> questions;
    // Scripts run in windows, as (label, script); `on_script` plays the page when set.
    std::vector<std::pair<std::string, std::string>> scripts;
    std::function<void(const std::string& label, const std::string& script)> on_script;

    void set_handlers(ShellHandlers h) override { handlers = std::move(h); }

    // UI work posted from other threads waits here until the test runs it.
    void post_ui(std::function<void()> fn) override;
    // Runs posted UI work until none is left; returns how many ran.
    int drain_ui();
    // How much posted UI work waits, without running it.
    std::size_t pending_ui() {
        std::lock_guard lock(mutex_);
        return ui_queue_.size();
    }
    // Waits up to `ms` for posted UI work, running it, until `done` holds.
    bool run_ui_until(const std::function<bool()>& done, int ms = 5000);
    // Drops posted UI work without running it, with the tasks waiting on it. Called once the
    // runtime has stopped and before it goes: on Windows an io_context's end waits for every
    // task that still holds work, and a task waiting here would hold it for good.
    void discard_ui() override;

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
    Printers& printers() override { return recording_printers; }

  private:
    FakeWindow* find(std::string_view label);
    std::mutex mutex_;
    std::deque<std::function<void()>> ui_queue_;
};

}  // namespace kv::test
