// print_ticket in the real ticket window: the GTK shell with its WebKitGTK view of the packed
// ticket page, the real command bridge, and the private scheduler of tests/kitchen/run.sh whose
// socket queue "sink" writes each job to a file (KV_CUPS_SINK_DIR).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <cups/cups.h>

#include "base/config.hpp"
#include "kot/ticket.hpp"
#include "platform/build_paths.hpp"
#include "platform/gtk/gtk.shell.hpp"
#include "printing/print_cfg.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/lifecycle.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::set<std::string> sink_files() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(env("KV_CUPS_SINK_DIR"))) {
        if (e.path().extension() == ".bin") names.insert(e.path().filename().string());
    }
    return names;
}

// How many jobs CUPS holds for `printer`, finished ones included; -1 when it cannot tell.
int queue_jobs_of(const char* printer) {
    cups_job_t* list = nullptr;
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &list, printer, 0, CUPS_WHICHJOBS_ALL);
    cupsFreeJobs(n, list);
    return n;
}

// The jobs that reached the loopback printer since `before`, oldest first.
std::vector<Bytes> sink_jobs_since(const std::set<std::string>& before) {
    std::vector<Bytes> out;
    for (const auto& name : sink_files()) {
        if (before.count(name)) continue;
        std::ifstream in(fs::path(env("KV_CUPS_SINK_DIR")) / name, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// Reads an ESC/POS raster stream as the ticket page writes it; the width in bytes of its rows,
// or -1 when the stream is not one.
int raster_row_bytes(const Bytes& b) {
    if (b.size() < 2 + 8 + 7 || b[0] != 0x1b || b[1] != 0x40) return -1;
    const Bytes tail = {0x1b, 0x64, 0x05, 0x1d, 0x56, 0x42, 0x00};
    if (!std::equal(tail.begin(), tail.end(), b.end() - 7)) return -1;
    std::size_t at = 2;
    int width = -1;
    while (at < b.size() - 7) {
        if (at + 8 > b.size() || b[at] != 0x1d || b[at + 1] != 0x76 || b[at + 2] != 0x30 ||
            b[at + 3] != 0) {
            return -1;
        }
        const int w = b[at + 4] | (b[at + 5] << 8);
        const int h = b[at + 6] | (b[at + 7] << 8);
        if (width != -1 && w != width) return -1;
        width = w;
        at += 8 + std::size_t(w) * std::size_t(h);
    }
    return at == b.size() - 7 ? width : -1;
}

Json kot(int no) {
    return Json{
        {"type", "kot"},
        {"station", "Grill"},
        {"no", no},
        {"time", "12:30"},
        {"kind", "table"},
        {"table", "5"},
        {"lines", {{{"qty", 2}, {"name", "Chicken biryani"}}, {{"qty", 1}, {"name", "ডাল"}}}}};
}

// The application's pieces on the real shell: the scenario runs as a task on the runtime while
// the shell's event loop runs, and ends the loop when it is done.
class TicketWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(env("CUPS_SERVER").empty()) << "run through tests/kitchen/run.sh";
        fs::create_directories(home_);
        register_commands(dispatcher_);
        install_handlers(app_, dispatcher_);
        PrintCfg cfg;
        cfg.raw = {"sink"};
        ASSERT_TRUE(save_print_cfg(app_, cfg).ok());
    }
    void TearDown() override {
        runtime_.stop();
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    void run(std::function<Task<void>()> scenario) {
        bool finished = false;
        auto body = [](TicketWindow* self, std::function<Task<void>()> scenario,
                       bool* finished) -> Task<void> {
            co_await scenario();
            *finished = true;
            self->shell_.post_ui([self] { self->shell_.exit(0); });
        };
        const int code = shell_.run([&]() -> Status {
            runtime_.spawn(body(this, scenario, &finished));
            g_timeout_add_seconds(
                240,
                [](gpointer s) {
                    static_cast<gtk::GtkShell*>(s)->exit(2);
                    return G_SOURCE_REMOVE;
                },
                &shell_);
            return {};
        });
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(finished) << "the scenario did not finish in time";
    }

    Task<Status> print(Json job, std::string printer, TicketPhases* phases = nullptr) {
        Status s = co_await print_ticket(app_, std::move(job), std::move(printer), phases);
        co_return s;
    }

    // Runs `script` in a window and waits a moment for the page to act on it.
    Task<void> script(std::string label, std::string text) {
        auto run = [this, label, text] { (void)shell_.run_script(label, text); };
        co_await on_ui(app_, std::move(run));
        co_await sleep_for(300ms);
    }

    fs::path home_ = fs::temp_directory_path() / ("kv-ticket-" + std::to_string(::getpid()));
    gtk::GtkShell shell_{
        {false, home_ / "config", home_ / "data", home_ / "cache", test::webext_dir}};
    Runtime runtime_{2, 2};
    App app_{shell_, runtime_, Folders{home_ / "config", home_ / "state"}};
    Dispatcher dispatcher_;
};

// The first ticket finds the page still loading and gets through on a later attempt; the picture
// is as wide as the job's paper asks (58 as an integer: 384 dots; 58.0, "58", 80, none: 576),
// and the window is made once, never shown, never focused.
TEST_F(TicketWindow, RawTicketsAtEveryPaperWidth) {
    struct Case {
        Json paper;
        int row_bytes;
    };
    const std::vector<Case> cases = {{Json(), 72}, {58, 48}, {58.0, 72}, {"58", 72}, {80, 72}};
    std::vector<Status> results;
    std::vector<int> widths;
    WindowInfo info;
    TicketPhases first;
    run([&]() -> Task<void> {
        for (const auto& c : cases) {
            Json job = kot(int(results.size()) + 1);
            if (!c.paper.is_null()) job["paper"] = c.paper;
            const auto before = sink_files();
            results.push_back(
                co_await print(job, std::string("sink"), results.empty() ? &first : nullptr));
            std::vector<Bytes> jobs;
            for (int i = 0; i < 100 && jobs.empty(); ++i) {
                co_await sleep_for(20ms);
                jobs = sink_jobs_since(before);
            }
            widths.push_back(jobs.size() == 1 ? raster_row_bytes(jobs[0]) : -2);
        }
        auto look = [this] { return shell_.window_info(ticket_label); };
        info = co_await on_ui(app_, std::move(look));
    });
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(results[i].ok()) << cases[i].paper << ": " << results[i].error();
        EXPECT_EQ(widths[i], cases[i].row_bytes) << cases[i].paper;
    }
    EXPECT_TRUE(info.exists);
    EXPECT_FALSE(info.visible);
    EXPECT_FALSE(info.focused);
    // The page was still loading when the first layout ran: a later run got it through.
    EXPECT_GE(first.layout_runs, 2);
}

// A bill with no rows is never confirmed by the page; the window stays for the next ticket. A
// stopped queue fails with its reason before anything is spooled.
TEST_F(TicketWindow, UnconfirmedBillAndStoppedQueue) {
    Status empty_bill, next, stopped;
    int jobs_before = -1, jobs_after = -1;
    run([&]() -> Task<void> {
        // Jobs and names are named locals: GCC 12 miscompiles literals inside a co_await.
        const std::string sink = "sink";
        const Json no_rows = {{"type", "bill"}, {"rows", Json::array()}};
        const Json one_row = {{"type", "bill"}, {"rows", {{{"t", "Total"}, {"r", "৳ 800"}}}}};
        empty_bill = co_await print(no_rows, sink);
        next = co_await print(one_row, sink);
        PrintCfg cfg;
        cfg.raw = {"sink", "stopped"};
        (void)save_print_cfg(app_, cfg);
        jobs_before = queue_jobs_of("stopped");
        stopped = co_await print(kot(9), std::string("stopped"));
        jobs_after = queue_jobs_of("stopped");
    });
    EXPECT_EQ(empty_bill.ok() ? "ok" : empty_bill.error(), "ticket page did not load");
    EXPECT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(stopped.ok() ? "ok" : stopped.error(), "printer is stopped (Out of paper)");
    // Nothing was put in the stopped queue (where it would wait to come out later).
    EXPECT_GE(jobs_before, 0);
    EXPECT_EQ(jobs_after, jobs_before);
}

// A page whose web process is gone (WebKit ended it, or it died too often in a minute to be
// brought back) fails its ticket once; the window is then made anew and the next ticket prints.
TEST_F(TicketWindow, DeadTicketPageIsMadeAnew) {
    Status before, dead, after;
    run([&]() -> Task<void> {
        const std::string sink = "sink";
        before = co_await print(kot(1), sink);
        auto kill = [this] {
            if (WebKitWebView* view = shell_.web_view(ticket_label)) {
                webkit_web_view_terminate_web_process(view);
            }
        };
        co_await on_ui(app_, std::move(kill));
        co_await sleep_for(300ms);
        dead = co_await print(kot(2), sink);
        after = co_await print(kot(3), sink);
    });
    EXPECT_TRUE(before.ok()) << before.error();
    EXPECT_EQ(dead.ok() ? "ok" : dead.error(), "ticket page did not load");
    EXPECT_TRUE(after.ok()) << after.error();
}

// A ticket too long for any paper: the page's own reason is the ticket's reason.
TEST_F(TicketWindow, TooLongTicketCarriesThePagesReason) {
    Status result;
    run([&]() -> Task<void> {
        Json job = kot(5000);
        Json lines = Json::array();
        for (int i = 0; i < 5000; ++i) lines.push_back({{"qty", 1}, {"name", "Plain naan"}});
        job["lines"] = std::move(lines);
        const std::string sink = "sink";
        result = co_await print(std::move(job), sink);
    });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("could not make the ticket picture (ticket too long: ", 0), 0u)
        << result.error();
}

// Answers reach the hand-off slots only from the ticket window: the same calls from another local
// window are dropped, through the real bridge.
TEST_F(TicketWindow, AnswersFromAnotherWindowAreDropped) {
    std::string from_other, from_ticket;
    bool raster_from_other = true;
    run([&]() -> Task<void> {
        (void)co_await print(kot(1), std::string("sink"));  // makes the ticket window
        auto open = [this] {
            WindowSpec other;
            other.label = "main";
            other.url = std::string(config::local_origin) + "/ticket.html";
            other.visible = false;
            other.restore_state = false;
            return shell_.create_window(other);
        };
        (void)co_await on_ui(app_, std::move(open));
        co_await sleep_for(1500ms);
        app_.kot->with([](Kot& k) {
            k.ready_nonce = "before";
            k.raster.reset();
        });
        const std::string call =
            "bridge.invoke('ticket_ready',{nonce:'kot-forged'});"
            "bridge.invoke('ticket_raster',{nonce:'kot-forged',data:[27,64]});";
        const std::string other_label = "main";
        co_await script(other_label, call);
        from_other = app_.kot->with([](Kot& k) { return k.ready_nonce; });
        raster_from_other = app_.kot->with([](Kot& k) { return k.raster.has_value(); });
        const std::string own_label = ticket_label;
        co_await script(own_label, call);
        from_ticket = app_.kot->with([](Kot& k) { return k.ready_nonce; });
    });
    EXPECT_EQ(from_other, "before");
    EXPECT_FALSE(raster_from_other);
    EXPECT_EQ(from_ticket, "kot-forged");
}

// Two tickets asked for at the same moment print one after the other, each its own picture.
TEST_F(TicketWindow, TwoTicketsAtOnceTakeTurns) {
    std::vector<Status> results(2);
    std::atomic<int> finished{0};
    std::vector<Bytes> jobs;
    run([&]() -> Task<void> {
        const auto before = sink_files();
        // Capture-less: the detached tasks own copies of everything they use.
        auto one = [](App* app, Json job, Status* out, std::atomic<int>* done) -> Task<void> {
            *out = co_await print_ticket(*app, std::move(job), std::string("sink"));
            ++*done;
        };
        auto ex = co_await asio::this_coro::executor;
        Json first = kot(1);
        Json second = kot(2);
        second["lines"].push_back({{"qty", 3}, {"name", "Naan"}});
        asio::co_spawn(ex, one(&app_, first, &results[0], &finished), asio::detached);
        asio::co_spawn(ex, one(&app_, second, &results[1], &finished), asio::detached);
        for (int i = 0; i < 800 && (finished < 2 || jobs.size() < 2); ++i) {
            co_await sleep_for(25ms);
            jobs = sink_jobs_since(before);
        }
    });
    EXPECT_TRUE(results[0].ok()) << results[0].error();
    EXPECT_TRUE(results[1].ok()) << results[1].error();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(raster_row_bytes(jobs[0]), 72);
    EXPECT_EQ(raster_row_bytes(jobs[1]), 72);
    EXPECT_LT(jobs[0].size(), jobs[1].size());  // the second ticket has one line more
}

// The web-view path prints the ticket window itself on a printer that is not marked raw: the
// capture queue receives the page as a PDF.
TEST_F(TicketWindow, WebViewPathPrintsTheWindow) {
    const fs::path capture = fs::path(env("KV_CUPS_DIR")) / "out" / "capture.bin";
    std::error_code ec;
    fs::remove(capture, ec);
    Status printed;
    int job = 0;
    run([&]() -> Task<void> {
        SpoolJobStarted told = [&job](const SpoolJob& j) { job = j.id; };
        Json ticket = kot(3);
        std::string printer = "capture";
        Status s = co_await print_ticket(app_, std::move(ticket), std::move(printer), nullptr,
                                         std::move(told));
        printed = s;
    });
    ASSERT_TRUE(printed.ok()) << printed.error();
    // The page went as a job of our own, which CUPS completed before the ticket counted.
    ASSERT_GT(job, 0);
    cups_job_t* list = nullptr;
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &list, "capture", 0, CUPS_WHICHJOBS_ALL);
    std::string title;
    int state = 0;
    for (int i = 0; i < n; ++i) {
        if (list[i].id == job) {
            title = list[i].title ? list[i].title : "";
            state = list[i].state;
        }
    }
    cupsFreeJobs(n, list);
    EXPECT_EQ(title, "Kelvora print");
    EXPECT_EQ(state, IPP_JSTATE_COMPLETED);
    // CUPS took the job; its filter writes the file a moment later.
    std::string head(4, '\0');
    for (int i = 0; i < 200 && head != "%PDF"; ++i) {
        std::ifstream in(capture, std::ios::binary);
        if (in && in.read(head.data(), 4)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(head, "%PDF");
}

// The window is never shown, yet its page must not be throttled as a hidden page is after about
// 30 s: after more than a minute idle, the page still reports itself visible, still gets
// animation frames, and a ticket still gets through.
TEST_F(TicketWindow, StaysAwakeAfterAMinuteIdle) {
    Status first, later;
    TicketPhases first_phases, later_phases;
    std::string state;
    run([&]() -> Task<void> {
        first = co_await print(kot(1), std::string("sink"), &first_phases);
        co_await sleep_for(65s);
        later = co_await print(kot(2), std::string("sink"), &later_phases);
        const std::string probe =
            "requestAnimationFrame(() => setTimeout(() => bridge.invoke('ticket_ready',"
            "{nonce: 'state-' + document.visibilityState}), 10));";
        const std::string label = ticket_label;
        co_await script(label, probe);
        state = app_.kot->with([](Kot& k) { return k.ready_nonce; });
    });
    EXPECT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(later.ok()) << later.error();
    EXPECT_EQ(state, "state-visible");
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    std::printf("first ticket: layout %lld ms, picture %lld ms, print %lld ms\n",
                (long long)ms(first_phases.layout), (long long)ms(first_phases.picture),
                (long long)ms(first_phases.print));
    std::printf("after 65 s idle: layout %lld ms, picture %lld ms, print %lld ms\n",
                (long long)ms(later_phases.layout), (long long)ms(later_phases.picture),
                (long long)ms(later_phases.print));
}

}  // namespace
}  // namespace kv
