// A receipt from request to "job accepted by CUPS" in the real GTK/WebKitGTK shell, beside `lp`
// of the same page's PDF on the same queue. The bill comes from a loopback HTTPS server with the
// stand-in's certificate, on the service's host name, so the receipt request's own checks pass.
// Run through bench/receipt.sh (private CUPS with a capture queue, private X display).
//   receipt_bench ROUNDS PRINTER
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/config.hpp"
#include "platform/gtk/gtk.shell.hpp"
#include "printing/print_cfg.hpp"
#include "printing/receipt.hpp"
#include "shell/app.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const char* bill_html = R"(<!doctype html><meta charset="utf-8"><title>Bill 1</title>
<meta name="kv-print" content="receipt"><h1>Bill #1</h1><table>
<tr><td>Chicken biryani × 2</td><td>৳ 640</td></tr><tr><td>Borhani × 2</td><td>৳ 160</td></tr>
<tr><th>Total</th><th>৳ 800</th></tr></table>)";

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::size_t lines_in(const std::filesystem::path& file) {
    std::ifstream in(file);
    return static_cast<std::size_t>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    const std::string printer = argc > 2 ? argv[2] : "capture";
    const char* cups_dir = std::getenv("KV_CUPS_DIR");
    if (!cups_dir) {
        std::fprintf(stderr, "run through bench/receipt.sh\n");
        return 2;
    }

    const auto ca_dir =
        std::filesystem::path(std::string(kv::config::standin_ca_file)).parent_path();
    httplib::SSLServer server((ca_dir / "server.pem").c_str(), (ca_dir / "server.key").c_str());
    server.Get("/admin/orders/1/bill", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(bill_html, "text/html; charset=utf-8");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string url = "https://" + std::string(kv::config::service_host) + ":" +
                            std::to_string(port) + "/admin/orders/1/bill";

    auto home =
        std::filesystem::temp_directory_path() / ("kv-receipt-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    kv::gtk::GtkShell shell({false, home / "config", home / "data", home / "cache", ""});
    kv::Runtime runtime(1, 1);
    kv::App app{shell, runtime, kv::Folders{home / "config", home / "state"}};
    kv::PrintCfg cfg;
    cfg.receipt = printer;
    if (!kv::save_print_cfg(app, cfg)) return 1;
    const auto log = home / "state" / "logs" / "print.log";

    std::vector<double> receipt_ms;
    std::string failure;
    bool loaded = false;
    bool waiting = false;
    Clock::time_point started;
    std::function<gboolean()> tick = [&]() -> gboolean {
        if (!loaded) {
            WebKitWebView* view = shell.web_view("main");
            loaded = view && !webkit_web_view_is_loading(view) &&
                     std::string(webkit_web_view_get_uri(view)) == url;
            return G_SOURCE_CONTINUE;
        }
        if (waiting) {
            if (lines_in(log) <= receipt_ms.size()) return G_SOURCE_CONTINUE;
            receipt_ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - started).count());
            waiting = false;
        }
        if (static_cast<int>(receipt_ms.size()) == rounds) {
            shell.exit(0);
            return G_SOURCE_REMOVE;
        }
        started = Clock::now();
        waiting = true;
        kv::receipt_request(app);
        return G_SOURCE_CONTINUE;
    };
    const int code = shell.run([&]() -> kv::Status {
        kv::WindowSpec desc;
        desc.label = "main";
        desc.url = url;
        desc.restore_state = false;
        if (auto r = shell.create_window(desc); !r) return r;
        g_timeout_add(
            1, [](gpointer f) { return (*static_cast<std::function<gboolean()>*>(f))(); }, &tick);
        return {};
    });
    runtime.stop();
    server.stop();
    serving.join();

    std::ifstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(" ok (") == std::string::npos) failure = line;
    }
    if (code != 0 || !failure.empty() || receipt_ms.size() != static_cast<std::size_t>(rounds)) {
        std::fprintf(stderr, "receipts did not all print: %s\n", failure.c_str());
        return 1;
    }

    // The peer: the same page's PDF, as the capture queue received it, handed to `lp`.
    const auto pdf = home / "bill.pdf";
    std::filesystem::copy_file(std::filesystem::path(cups_dir) / "out" / (printer + ".bin"), pdf);
    std::vector<double> lp_ms;
    const std::string cmd = "lp -d '" + printer + "' '" + pdf.string() + "' >/dev/null";
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        if (std::system(cmd.c_str()) != 0) return 1;
        lp_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);

    const double r = median(receipt_ms);
    const double l = median(lp_ms);
    std::printf("receipt request -> job accepted by CUPS: median %.1f ms over %d\n", r, rounds);
    std::printf("lp of the same PDF:                      median %.1f ms over %d\n", l, rounds);
    std::printf("ratio: %.2fx (target 1.5x)\n", r / l);
    return 0;
}
