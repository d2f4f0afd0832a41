// The print path of the Windows shell. Before the page goes out the spooler is asked whether the
// queue prints now: a paused or offline queue would hold the receipt, and WebView2 would report
// it printed all the same.
#include "platform/win/webview2.print.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "platform/completion_slot.hpp"
#include "platform/printers.hpp"
#include "platform/win/win.com.hpp"
#include "platform/win/win.convert.hpp"
#include "platform/win/win.shell.hpp"
#include "platform/win/win.window.hpp"

namespace kv::win {

namespace {

using Slot = CompletionSlot<PrintOutcome>;

Status missing(std::string_view label) {
    return err("no window labelled \"" + std::string(label) + "\"");
}

Status failed(HRESULT hr) {
    return err(hresult_text(hr));
}

// Runs `work` on a pool thread, then `then` on the UI thread; both are dropped together should the
// shell be gone first.
struct OffUi {
    std::function<void()> work;
    std::function<void()> then;
    std::shared_ptr<UiQueue> queue;
};

void run_off_ui(WinShell* shell, std::function<void()> work, std::function<void()> then) {
    auto* job = new OffUi{std::move(work), std::move(then), shell->ui_queue()};
    const BOOL queued = TrySubmitThreadpoolCallback(
        [](PTP_CALLBACK_INSTANCE, void* data) {
            auto* j = static_cast<OffUi*>(data);
            j->work();
            auto queue = std::move(j->queue);
            // Owned by the posted work from here: dropped with it, unrun, should the shell have
            // finished meanwhile.
            auto owned = std::shared_ptr<OffUi>(j);
            post_to(queue, [owned] { owned->then(); });
        },
        job, nullptr);
    if (!queued) {
        // No pool thread to be had: the spooler question is skipped, not the print.
        std::unique_ptr<OffUi> owned(job);
        owned->then();
    }
}

}  // namespace

PrintOutcome print_outcome(HRESULT error, COREWEBVIEW2_PRINT_STATUS status) {
    if (error != S_OK) return failed(error);
    if (status != COREWEBVIEW2_PRINT_STATUS_SUCCEEDED) {
        return err("print status " + std::to_string(int(status)));
    }
    return {};
}

void start_silent_print(ICoreWebView2* view, const std::string& printer,
                        std::function<void(PrintOutcome)> done) {
    auto slot = Slot::make(std::move(done));
    if (!view) {
        slot->complete(err("the window has no web view yet"));
        return;
    }
    auto fail = [&](HRESULT hr) { slot->complete(failed(FAILED(hr) ? hr : E_NOINTERFACE)); };
    auto v = ComPtr<ICoreWebView2>::share(view);
    auto v16 = v.query<ICoreWebView2_16>(IID_ICoreWebView2_16);
    auto v2 = v.query<ICoreWebView2_2>(IID_ICoreWebView2_2);
    if (!v16 || !v2) return fail(E_NOINTERFACE);
    ComPtr<ICoreWebView2Environment> env;
    HRESULT hr = v2->get_Environment(env.out());
    if (FAILED(hr) || !env) return fail(hr);
    auto env6 = env.query<ICoreWebView2Environment6>(IID_ICoreWebView2Environment6);
    if (!env6) return fail(E_NOINTERFACE);
    ComPtr<ICoreWebView2PrintSettings> settings;
    hr = env6->CreatePrintSettings(settings.out());
    if (FAILED(hr) || !settings) return fail(hr);
    for (HRESULT step : {settings->put_ShouldPrintHeaderAndFooter(FALSE),
                         settings->put_ShouldPrintBackgrounds(TRUE), settings->put_MarginTop(0),
                         settings->put_MarginBottom(0), settings->put_MarginLeft(0),
                         settings->put_MarginRight(0)}) {
        if (FAILED(step)) return fail(step);
    }
    auto settings2 = settings.query<ICoreWebView2PrintSettings2>(IID_ICoreWebView2PrintSettings2);
    if (!settings2) return fail(E_NOINTERFACE);
    if (FAILED(hr = settings2->put_PrinterName(wide(printer).c_str()))) return fail(hr);

    auto handler = make_handler<ICoreWebView2PrintCompletedHandler>(
        IID_ICoreWebView2PrintCompletedHandler,
        [slot](HRESULT error, COREWEBVIEW2_PRINT_STATUS status) {
            slot->complete(print_outcome(error, status));
            return S_OK;
        });
    hr = v16->Print(settings.get(), handler.get());
    if (FAILED(hr)) slot->complete(failed(hr));
}

void WinShell::silent_print(std::string_view label, std::string printer,
                            std::function<void(PrintOutcome)> done, SilentPrintOptions options) {
    auto slot = Slot::make(std::move(done));
    // WebView2 names no spooler job for its print, so options.job_started is never called.
    const auto start_by = options.start_by;
    // Should the message loop never run this (the application is ending), the print and its
    // completion are dropped together: a waiter hears "cancelled".
    post_ui([this, label = std::string(label), printer = std::move(printer), slot, start_by] {
        Window* asked = find(label);
        if (!asked) {
            slot->complete(missing(label));
            return;
        }
        // The page asked for is this window's, with this view: a window made anew meanwhile under
        // the same label shows another page.
        const std::uint64_t serial = asked->serial;
        auto ready = std::make_shared<Status>();
        run_off_ui(
            this, [this, printer, ready] { *ready = printers().queue_ready(printer); },
            [this, label, serial, printer, slot, ready, start_by] {
                // A queue that would only hold the page is a printer that is not there for the
                // customer waiting at the counter: the same failure as WebView2's own.
                if (!*ready) {
                    slot->complete(err("print status 1"));
                    return;
                }
                // The caller has stopped waiting: a page started now would come out after it
                // reported a failure, showing whatever the window shows by then.
                if (start_by && std::chrono::steady_clock::now() > *start_by) {
                    slot->complete(
                        err("no answer from the printer in time; the page was not printed"));
                    return;
                }
                Window* w = find(label, serial);
                if (!w || !w->view) {
                    slot->complete(missing(label));
                    return;
                }
                start_silent_print(w->view.get(), printer,
                                   [slot](PrintOutcome o) { slot->complete(std::move(o)); });
            });
    });
}

void WinShell::open_print_box(std::string_view label) {
    // Never inside the caller: the caller may be a navigation decision WebView2 is waiting for.
    // The browser's own dialog prints the page as it is; the page's print function (which the
    // page script turns into a receipt request) is not involved.
    post_ui([this, label = std::string(label)] {
        Window* w = find(label);
        if (!w || !w->view) return;
        if (auto v16 = w->view.query<ICoreWebView2_16>(IID_ICoreWebView2_16)) {
            (void)v16->ShowPrintUI(COREWEBVIEW2_PRINT_DIALOG_KIND_BROWSER);
        }
    });
}

}  // namespace kv::win
