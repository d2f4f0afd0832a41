// A receipt from request to "job accepted by CUPS" in the real GTK/WebKitGTK shell, beside two
// peers on the same queue: the engine's own print of the same page to a PDF followed by `lp` of
// that PDF (what any program that prints a web page through CUPS does at least), and `lp` alone
// of the PDF the receipt sent. The bill comes from a loopback HTTPS server with the
// stand-in's certificate, on the service's own origin, so the receipt request's own checks pass.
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

#include <glib/gi18n.h>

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

// No job of ours is waiting or printing on `printer`.
bool queue_idle(const std::string& printer) {
    const std::string cmd = "test -z \"$(lpstat -o '" + printer + "' 2>/dev/null)\"";
    return std::system(cmd.c_str()) == 0;
}

// The peer's print: WebKit writes the view's page to `pdf` through GTK's file printer (named in
// GTK's own language, as the web process names it), zero margins on GTK's default paper; then
// `lp` hands the file to the queue. `done` gets whether both went well.
struct EnginePrint {
    std::string printer;
    std::filesystem::path pdf;
    std::function<void(bool)> done;
    bool failed = false;

    static void on_failed(WebKitPrintOperation*, GError*, gpointer data) {
        static_cast<EnginePrint*>(data)->failed = true;
    }

    static void on_finished(WebKitPrintOperation* op, gpointer data) {
        auto* p = static_cast<EnginePrint*>(data);
        bool ok = !p->failed && std::filesystem::exists(p->pdf);
        if (ok) {
            const std::string cmd =
                "lp -d '" + p->printer + "' '" + p->pdf.string() + "' >/dev/null";
            ok = std::system(cmd.c_str()) == 0;
        }
        g_object_unref(op);
        p->done(ok);
    }

    void start(WebKitWebView* view) {
        failed = false;
        std::error_code ec;
        std::filesystem::remove(pdf, ec);
        gchar* uri = g_filename_to_uri(pdf.c_str(), nullptr, nullptr);
        GtkPrintSettings* settings = gtk_print_settings_new();
        gtk_print_settings_set_printer(settings, g_dgettext("gtk30", "Print to File"));
        gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
        gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
        g_free(uri);
        GtkPageSetup* page = gtk_page_setup_new();
        gtk_page_setup_set_top_margin(page, 0, GTK_UNIT_MM);
        gtk_page_setup_set_bottom_margin(page, 0, GTK_UNIT_MM);
        gtk_page_setup_set_left_margin(page, 0, GTK_UNIT_MM);
        gtk_page_setup_set_right_margin(page, 0, GTK_UNIT_MM);
        WebKitPrintOperation* op = webkit_print_operation_new(view);
        webkit_print_operation_set_print_settings(op, settings);
        webkit_print_operation_set_page_setup(op, page);
        g_object_unref(settings);
        g_object_unref(page);
        g_signal_connect(op, "failed", G_CALLBACK(on_failed), this);
        g_signal_connect(op, "finished", G_CALLBACK(on_finished), this);
        webkit_print_operation_print(op);
    }
};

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
    // On the service's own origin, port included: no other page may print silently.
    const std::string base(kv::config::service_base);
    const int port = std::atoi(base.substr(base.rfind(':') + 1).c_str());
    if (port <= 0 || !server.bind_to_port("127.0.0.1", port)) {
        std::fprintf(stderr, "cannot serve the bill on the service's port %d (in use?)\n", port);
        return 1;
    }
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string url = base + "/admin/orders/1/bill";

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
    std::vector<double> engine_ms;
    std::string failure;
    bool engine_failed = false;
    bool engine_waiting = false;
    EnginePrint engine{printer, home / "engine.pdf", nullptr};
    const auto bill_pdf = home / "bill.pdf";
    bool bill_kept = false;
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
            // The receipt's own PDF, as the capture queue wrote it, once CUPS is done with every
            // job: the engine peer's jobs write the same file.
            if (!bill_kept) {
                if (!queue_idle(printer)) return G_SOURCE_CONTINUE;
                std::error_code copy_error;
                std::filesystem::copy_file(
                    std::filesystem::path(cups_dir) / "out" / (printer + ".bin"), bill_pdf,
                    std::filesystem::copy_options::overwrite_existing, copy_error);
                bill_kept = true;
            }
            // Then the peer, on the same page in the same view, one print at a time.
            if (engine_waiting) return G_SOURCE_CONTINUE;
            if (engine_failed || static_cast<int>(engine_ms.size()) == rounds) {
                shell.exit(0);
                return G_SOURCE_REMOVE;
            }
            engine_waiting = true;
            const auto t0 = Clock::now();
            engine.done = [&, t0](bool ok) {
                engine_ms.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                engine_failed = engine_failed || !ok;
                engine_waiting = false;
            };
            engine.start(shell.web_view("main"));
            return G_SOURCE_CONTINUE;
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
    if (engine_failed || engine_ms.size() != static_cast<std::size_t>(rounds)) {
        std::fprintf(stderr, "the engine's own print of the page to a PDF, then lp, failed\n");
        return 1;
    }

    // The other peer: the receipt's PDF, as the capture queue received it, handed to `lp`.
    const auto& pdf = bill_pdf;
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
    const double e = median(engine_ms);
    const double l = median(lp_ms);
    std::printf("receipt request -> job accepted by CUPS: median %.1f ms over %d\n", r, rounds);
    std::printf("engine's print to PDF, then lp of it:    median %.1f ms over %d\n", e, rounds);
    std::printf("lp of the receipt's PDF alone:           median %.1f ms over %d\n", l, rounds);
    std::printf("ratio to engine + lp: %.2fx; to lp alone: %.2fx (target 1.5x)\n", r / e, r / l);
    return 0;
}
