// Silent printing in the real GTK/WebKitGTK shell against the private CUPS of tests/print/run.sh:
// a page reaches a capture queue as a PDF that holds its text; every queue that would not print
// it (unknown, refusing, stopped, or over its quota so that it turns the job away after looking
// ready) ends in a failure with a text, never in a success CUPS did not give.
#include <gtest/gtest.h>

#include <httplib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/build_paths.hpp"
#include "platform/gtk/cups.queue.hpp"
#include "platform/gtk/gtk.shell.hpp"
#include "support/silent_server.hpp"

#include <unistd.h>

namespace kv {
namespace {

const char* bill_html = R"(<!doctype html><meta charset="utf-8"><title>Bill 7</title>
<style>body{margin:0;background:#fe0}</style>
<h1>Bill #7</h1><table><tr><td>Chicken biryani x 2</td><td>640</td></tr>
<tr><th>Total due</th><th>৳ 800</th></tr></table>)";

class Server {
  public:
    Server() {
        http_.Get("/bill", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(bill_html, "text/html; charset=utf-8");
        });
        port_ = http_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { http_.listen_after_bind(); });
    }
    ~Server() {
        http_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    httplib::Server http_;
    int port_ = 0;
    std::thread thread_;
};

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf{};
    while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    pclose(p);
    return out;
}

std::filesystem::path cups_dir() {
    const char* d = std::getenv("KV_CUPS_DIR");
    return d ? d : "";
}

struct Case {
    std::string what;
    std::string label;
    std::string printer;
    bool from_other_thread = false;
    std::optional<std::string> expected;  // none: success; "" any failure text
    std::optional<Status> got;
    bool on_ui_thread = false;
    SilentPrintOptions options = {};
    int job = 0;  // the spooler's job, as told
};

// Prints each case in turn in one real shell whose window "main" shows the bill; each case
// starts when the one before it has reported (or all at once). Returns "" or what did not
// finish in time.
std::string print_cases(std::vector<Case>& cases, const std::string& url,
                        bool all_at_once = false) {
    auto home =
        std::filesystem::temp_directory_path() / ("kv-silentprint-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    gtk::GtkShell shell({false, home / "config", home / "data", home / "cache", test::webext_dir});
    std::size_t index = 0;
    bool started = false;
    bool loaded = false;
    std::string failed;
    const std::thread::id ui = std::this_thread::get_id();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::vector<std::thread> others;
    auto start = [&](Case* c) {
        auto done = [c, ui](PrintOutcome o) {
            c->on_ui_thread = std::this_thread::get_id() == ui;
            c->got = std::move(o);
        };
        SilentPrintOptions options = c->options;
        options.job_started = [c](const SpoolJob& job) { c->job = job.id; };
        if (c->from_other_thread) {
            others.emplace_back([&shell, c, done, options] {
                shell.silent_print(c->label, c->printer, done, options);
            });
        } else {
            shell.silent_print(c->label, c->printer, done, options);
        }
    };
    std::function<gboolean()> tick = [&]() -> gboolean {
        if (!loaded) {
            WebKitWebView* view = shell.web_view("main");
            loaded = view && !webkit_web_view_is_loading(view) &&
                     std::string(webkit_web_view_get_uri(view)) == url;
        } else if (index == cases.size()) {
            shell.exit(0);
            return G_SOURCE_REMOVE;
        } else if (all_at_once) {
            if (!started) {
                started = true;
                for (auto& each : cases) start(&each);
            }
            if (std::all_of(cases.begin(), cases.end(), [](const Case& c) { return c.got; })) {
                index = cases.size();
            }
        } else if (!started) {
            started = true;
            start(&cases[index]);
        } else if (cases[index].got) {
            ++index;
            started = false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            failed = index < cases.size() ? cases[index].what : "the page";
            shell.exit(1);
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    };
    int code = shell.run([&]() -> Status {
        WindowSpec desc;
        desc.label = "main";
        desc.url = url;
        desc.restore_state = false;
        if (auto r = shell.create_window(desc); !r) return r;
        g_timeout_add(
            20, [](gpointer f) { return (*static_cast<std::function<gboolean()>*>(f))(); }, &tick);
        return {};
    });
    for (auto& t : others) t.join();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    if (failed.empty() && code != 0) failed = "the shell did not start";
    return failed;
}

TEST(SilentPrint, EveryQueueEndsInTheTruth) {
    ASSERT_FALSE(cups_dir().empty()) << "run through tests/print/run.sh";
    Server server;
    std::vector<Case> cases = {
        {"printed on the capture queue", "main", "capture", false, std::nullopt},
        {"asked from another thread", "main", "capture", true, std::nullopt},
        {"printed on the paper of an 80 mm receipt roll", "main", "roll", false, std::nullopt},
        {"unknown printer", "main", "no-such-printer", false, ""},
        {"printer name in the wrong case", "main", "CAPTURE", false, ""},
        {"queue that refuses jobs", "main", "closed", false, "print status 1"},
        {"stopped queue that would only hold the job", "main", "stopped", false, "print status 1"},
        {"queue over its quota: turns the job away after it looked fine", "main", "denied", false,
         "print status 1"},
        {"queue that holds every job", "main", "held", false, ""},
        {"no such window", "nowhere", "capture", false, "no window labelled \"nowhere\""},
    };
    // A print its caller has given up on never starts.
    cases.push_back({"given up before it could start", "main", "capture", false,
                     "no answer from the printer in time; the page was not printed"});
    cases.back().options.start_by = std::chrono::steady_clock::now();
    std::string failed = print_cases(cases, server.url("/bill"));
    ASSERT_EQ(failed, "") << "timed out at: " << failed;

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.got.has_value());
        EXPECT_TRUE(c.on_ui_thread) << "the completion runs on the UI thread";
        if (!c.expected) {
            EXPECT_TRUE(c.got->ok()) << c.got->error();
        } else {
            ASSERT_FALSE(c.got->ok());
            EXPECT_FALSE(c.got->error().empty());
            if (!c.expected->empty()) EXPECT_EQ(c.got->error(), *c.expected);
        }
    }

    // The capture queue keeps the last job: the bill, as a PDF with its text.
    auto pdf = cups_dir() / "out" / "capture.bin";
    std::ifstream in(pdf, std::ios::binary);
    std::string head(5, '\0');
    in.read(head.data(), 5);
    EXPECT_EQ(head, "%PDF-");
    std::string text = run("pdftotext -enc UTF-8 '" + pdf.string() + "' - 2>&1");
    EXPECT_NE(text.find("Bill #7"), std::string::npos) << text;
    EXPECT_NE(text.find("Total due"), std::string::npos) << text;
    EXPECT_NE(text.find("800"), std::string::npos) << text;

    // Each queue's own paper: the roll's 80 mm page, not the A4 the driver would shrink to fit.
    auto page_size = [](const std::filesystem::path& pdf) {
        std::string info = run("pdfinfo '" + pdf.string() + "' 2>&1");
        auto at = info.find("Page size:");
        return at == std::string::npos ? info : info.substr(at, info.find('\n', at) - at);
    };
    const std::string roll = page_size(cups_dir() / "out" / "roll.bin");
    int width = 0, length = 0;
    ASSERT_EQ(std::sscanf(roll.c_str(), "Page size: %d x %d pts", &width, &length), 2) << roll;
    EXPECT_EQ(width, 227);
    EXPECT_GT(length, 85) << roll;   // at least 30 mm
    EXPECT_LT(length, 400) << roll;  // the bill's few lines, well short of the 200 mm sheet
    const std::string roll_info =
        run("pdfinfo '" + (cups_dir() / "out" / "roll.bin").string() + "'");
    EXPECT_NE(roll_info.find("Pages:           1\n"), std::string::npos) << roll_info;
    std::string roll_text =
        run("pdftotext -enc UTF-8 '" + (cups_dir() / "out" / "roll.bin").string() + "' - 2>&1");
    EXPECT_NE(roll_text.find("Total due"), std::string::npos) << roll_text;
    EXPECT_NE(page_size(pdf).find("595 x 842 pts"), std::string::npos) << page_size(pdf);

    // Nothing was left waiting in a queue that cannot print it, or that would hold it.
    EXPECT_EQ(run("lpstat -o stopped 2>/dev/null"), "");
    EXPECT_EQ(run("lpstat -o held 2>/dev/null"), "");
    // Two captures were accepted, and only those.
    std::string done = run("lpstat -W completed -o capture 2>/dev/null");
    std::string active = run("lpstat -o capture 2>/dev/null");
    auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
    EXPECT_EQ(lines(done) + lines(active), 2) << done << active;
}

// Two pages printed at once on one queue, while another program's job waits held on the same
// queue: each print hears of its own job and nobody else's, and each job is one CUPS completed.
TEST(SilentPrint, PrintsAtOnceEachHaveTheirOwnJob) {
    ASSERT_FALSE(cups_dir().empty()) << "run through tests/print/run.sh";
    Server server;
    const std::string outside = run("lp -d capture -H indefinite /etc/hostname 2>&1");
    ASSERT_NE(outside.find("request id is capture-"), std::string::npos) << outside;
    std::vector<Case> cases = {
        {"first of two", "main", "capture", false, std::nullopt},
        {"second of two, from another thread", "main", "capture", true, std::nullopt},
    };
    std::string failed = print_cases(cases, server.url("/bill"), true);
    ASSERT_EQ(failed, "") << "timed out at: " << failed;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.got.has_value());
        EXPECT_TRUE(c.got->ok()) << c.got->error();
        EXPECT_GT(c.job, 0) << outside;
    }
    EXPECT_NE(cases[0].job, cases[1].job);
    for (const auto& c : cases) {
        const std::string line =
            run("lpstat -W completed -o capture 2>/dev/null | grep -w 'capture-" +
                std::to_string(c.job) + "'");
        EXPECT_FALSE(line.empty()) << c.what << ": job " << c.job << " did not complete";
    }
    // The other program's job is still held: nobody took it for theirs.
    EXPECT_NE(run("lpstat -o capture 2>/dev/null"), "");
    (void)run("cancel -a capture 2>/dev/null");
}

// A print server that takes the connection and the request and never says a word: both
// questions of the silent print end in a failure within their limit instead of hanging.
TEST(SilentPrint, StalledPrintServerIsAFailure) {
    test::SilentCupsServer silent;
    ASSERT_TRUE(silent.ok());

    auto queue = gtk::query_queue("capture", 1.0);
    EXPECT_FALSE(queue.ok());
    if (!queue.ok()) EXPECT_NE(queue.error(), "");
    auto jobs = gtk::queue_jobs("capture", 1.0);
    EXPECT_FALSE(jobs.ok());
}

}  // namespace
}  // namespace kv
