// Kitchen ticket latency: from the stand-in service sending the poll answer to the last byte of
// the ticket at a raw socket printer, through the real pieces: the kitchen cycle, the offscreen
// ticket window (WebKitGTK), the page's ESC/POS picture and the private CUPS of bench/kitchen.sh
// (CUPS_SERVER). The printer is a loopback TCP sink in this process, so both ends of the
// measurement read the same clock. Prints the median of N tickets and how it splits.
//   kitchen_bench [tickets]      (default 20; one more ticket first warms the window up)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/config.hpp"
#include "kot/done_reports.hpp"
#include "kot/kitchen_loop.hpp"
#include "kot/ticket.hpp"
#include "platform/gtk/gtk.shell.hpp"
#include "printing/print_cfg.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/lifecycle.hpp"
#include "support/standin_service.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A raw network printer: remembers when the last byte of each connection arrived.
class Sink {
  public:
    // Binds to the loopback address with port zero, so the kernel picks a free port; getsockname
    // reads that port back for the lpadmin device URI. The serving thread starts last, after fd_
    // and port_ are set.
    Sink() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the listening socket down makes the blocked accept in serve fail, so the loop
    // returns and join does not hang.
    ~Sink() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    // Returns a copy taken under the lock, so callers can compare sizes and read back() while
    // serve keeps appending.
    std::vector<std::pair<Clock::time_point, std::size_t>> jobs() {
        std::lock_guard lock(mutex_);
        return jobs_;
    }

  private:
    // Each connection is one job, read until the peer closes or recv fails. The time of the last
    // successful recv counts as the arrival of the last byte.
    void serve() {
        for (;;) {
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[65536];
            std::size_t total = 0;
            Clock::time_point last{};
            for (;;) {
                const ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                total += std::size_t(n);
                last = Clock::now();
            }
            close(c);
            if (total == 0) continue;  // the backend's probe of the printer
            std::lock_guard lock(mutex_);
            jobs_.emplace_back(last, total);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, std::size_t>> jobs_;
};

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes the vector by value, so sorting leaves the caller's data alone. Empty input gives 0. For
// example, {3, 1, 2, 4} sorts to {1, 2, 3, 4}, which gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Sample {
    double total = 0;  // poll answer → last byte at the printer
    double layout = 0, picture = 0, print = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for a non-number, so only the warm-up ticket runs; samples stays empty, the
    // medians print 0 and the min/max line is skipped.
    const int tickets = argc > 1 ? std::atoi(argv[1]) : 20;
    if (!std::getenv("CUPS_SERVER")) {
        std::fprintf(stderr, "run through bench/kitchen.sh (it starts the private CUPS)\n");
        return 2;
    }
    Sink sink;
    const std::string queue = "benchsink";
    // -E enables the queue and accepts jobs on it; its device is the in-process sink.
    const std::string add =
        "lpadmin -p " + queue + " -E -v socket://127.0.0.1:" + std::to_string(sink.port());
    if (std::system(add.c_str()) != 0) return 1;

    auto service = kv::test::make_standin("kitchen-bench-control-secret");
    if (!service->start()) {
        std::fprintf(stderr, "stand-in: %s\n", service->error().c_str());
        return 1;
    }
    // The same token is put in the shop and set as the app's link token below, so the service and
    // the app hold the same one.
    const std::string token(48, 'B');
    service->with_shop([&](kv::standin::Shop& s) { s.tokens.emplace_back(token, 0); });

    // The process id in the name keeps concurrent runs apart; the folder is removed after the run.
    const fs::path home =
        fs::temp_directory_path() / ("kv-kitchen-bench-" + std::to_string(getpid()));
    kv::Runtime runtime;
    kv::gtk::GtkShell shell({false, home / "config", home / "data", home / "cache", {}});
    kv::App app{shell, runtime, kv::Folders{home / "config", home / "state"}};
    kv::Dispatcher dispatcher;
    kv::register_commands(dispatcher);
    kv::install_handlers(app, dispatcher);
    app.alerts->with([&](kv::Alerts& a) { a.link_token = token; });
    // Station "1" prints on the sink queue, and listing that queue in raw sends it the ticket
    // bytes unconverted.
    kv::PrintCfg cfg;
    cfg.shop = 1001;
    cfg.stations = {{"1", queue}};
    cfg.raw = {queue};
    (void)kv::save_print_cfg(app, cfg);

    std::vector<Sample> samples;
    std::string failure;
    auto bench = [&]() -> kv::Task<void> {
        kv::TicketPhases phases;
        kv::KitchenEnv env = kv::production_kitchen_env(app);
        env.service = kv::test::standin_target(*service);
        // Passing &phases lets print_ticket fill in the phase durations of the current ticket,
        // which are read into the Sample after it prints.
        env.print = [&phases](kv::App& app, kv::Json job, std::string printer,
                              kv::SpoolJobStarted started) {
            return kv::print_ticket(app, std::move(job), std::move(printer), &phases,
                                    std::move(started));
        };
        // Runs tickets + 1 times: i == 0 is the warm-up, and the loop stops at the first failure.
        for (int i = 0; i <= tickets && failure.empty(); ++i) {
            // Counted before the job is queued, so exactly one new sink job means this ticket
            // printed.
            const std::size_t printed_before = sink.jobs().size();
            service->with_shop([&](kv::standin::Shop& s) {
                kv::standin::Json job = kv::standin::sample_job("kot", {{"no", 1000 + i}});
                job["id"] = s.next_id++;
                s.jobs.push_back(job);
            });
            // A failed cycle records its error, but the iteration goes on to the check below,
            // which breaks out.
            kv::Status cycle = co_await kv::kitchen_cycle(app, env);
            if (!cycle) failure = cycle.error();
            // The ticket prints in its station's lane, after the cycle.
            for (int w = 0; w < 5000 && kv::kitchen_lanes_busy(app); ++w) {
                co_await kv::sleep_for(2ms);
            }
            for (int w = 0; w < 500 && sink.jobs().size() == printed_before; ++w) {
                co_await kv::sleep_for(2ms);
            }
            const auto jobs = sink.jobs();
            // When the service last handed out a poll answer, or a zero time point if it never
            // did; it reads the same steady clock as the sink.
            const auto handed = service->with_shop([](kv::standin::Shop& s) {
                return s.handed_out.empty() ? Clock::time_point{} : s.handed_out.back().second;
            });
            // The done report goes out on its own task, after the ticket.
            for (int w = 0; w < 1000 && kv::done_reports_pending(app); ++w) {
                co_await kv::sleep_for(2ms);
            }
            const auto done = service->with_shop([](kv::standin::Shop& s) { return s.done; });
            if (jobs.size() != printed_before + 1 || done.empty() || done.back()["ok"] != true) {
                if (failure.empty()) {
                    failure = "ticket " + std::to_string(i) + " did not print: " +
                              (done.empty() ? std::string("no report") : done.back().dump());
                }
                break;
            }
            // total runs from the poll answer to the last byte at the sink; the other three are
            // the phase durations in milliseconds.
            Sample s{ms(jobs.back().first - handed), ms(phases.layout), ms(phases.picture),
                     ms(phases.print)};
            if (i == 0) {
                std::printf("first ticket (window made, page loaded): %.1f ms\n", s.total);
            } else {
                samples.push_back(s);
            }
        }
        // Posted to the UI thread so that shell.run returns and main continues to teardown.
        shell.post_ui([&shell] { shell.exit(0); });
    };
    // The startup callback only spawns the coroutine and returns success at once; the benchmark
    // runs inside the shell's loop.
    shell.run([&]() -> kv::Status {
        runtime.spawn(bench());
        return {};
    });
    // Teardown runs before the failure check, so the queue, folder and service are cleaned up even
    // when a ticket fails.
    kv::end_background_work(app);
    service->stop();
    std::error_code ec;
    fs::remove_all(home, ec);
    (void)std::system(("lpadmin -x " + queue).c_str());

    if (!failure.empty()) {
        std::fprintf(stderr, "kitchen_bench: %s\n", failure.c_str());
        return 1;
    }
    // The member pointer picks one Sample field, and the median is taken over all measured
    // tickets.
    auto col = [&](double Sample::*f) {
        std::vector<double> v;
        for (const auto& s : samples) v.push_back(s.*f);
        return median(v);
    };
    std::printf("raw path, %zu tickets (80 mm, %s): median %.1f ms from poll answer to last byte\n",
                samples.size(), "sample KOT of 6 items, 12 printed lines", col(&Sample::total));
    std::printf("  split (medians): layout %.1f ms, picture %.1f ms, spool until printed %.1f ms\n",
                col(&Sample::layout), col(&Sample::picture), col(&Sample::print));
    std::vector<double> totals;
    for (const auto& s : samples) totals.push_back(s.total);
    std::sort(totals.begin(), totals.end());
    if (!totals.empty()) {
        std::printf("  min %.1f ms, max %.1f ms; target: median at most 100 ms\n", totals.front(),
                    totals.back());
    }
    return 0;
}
