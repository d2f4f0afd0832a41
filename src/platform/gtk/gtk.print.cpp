// Printing a web view's page: silently on a named printer, or through WebKit's own print dialog.
//
// WebKit reports a silent print "finished" as soon as GTK has handed the page to CUPS, whatever
// CUPS answered: a queue that refuses jobs or a stopped queue that only holds them reads as
// printed. A receipt that never comes out must not be logged "ok", so CUPS is asked about the
// queue before the page goes out, and about the job after WebKit is done.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <cups/cups.h>

#include "platform/completion_slot.hpp"
#include "platform/gtk/cups.queue.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/gtk.shell.hpp"
#include "platform/printers.hpp"

namespace kv::gtk {

namespace {

using Slot = CompletionSlot<PrintOutcome>;

// The two failures the print path can tell apart, under the numbered names receipts log.
constexpr const char* printer_unavailable = "print status 1";
constexpr const char* print_error = "print status 2";

// IPP job states.
constexpr int job_canceled = 7;
constexpr int job_aborted = 8;

Status missing(std::string_view label) {
    return err("no window labelled \"" + std::string(label) + "\"");
}

// Blocking work on GLib's thread pool, then `then` on the main context of the calling (UI)
// thread. Should the event loop end first, neither the result nor `then` is ever seen again.
struct OffUi {
    std::function<void()> work;
    std::function<void()> then;
};

void run_off_ui(std::function<void()> work, std::function<void()> then) {
    auto* job = new OffUi{std::move(work), std::move(then)};
    GTask* task = g_task_new(
        nullptr, nullptr,
        [](GObject*, GAsyncResult*, gpointer data) {
            std::unique_ptr<OffUi> done(static_cast<OffUi*>(data));
            done->then();
        },
        job);
    g_task_set_task_data(task, job, nullptr);
    g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
        static_cast<OffUi*>(data)->work();
        g_task_return_boolean(t, TRUE);
    });
    g_object_unref(task);
}

// Jobs already matched to a print of ours: two prints to one queue must never both take the
// same job for their own.
std::mutex claimed_mutex;
std::set<int> claimed_jobs;

// The first job on the queue newer than `baseline` that no other print has taken. Our own raw
// kitchen tickets may share the printer: they are never a page's job.
std::optional<QueueJob> claim_new_job(const std::vector<QueueJob>& jobs, int baseline) {
    std::lock_guard lock(claimed_mutex);
    for (const QueueJob& j : jobs) {
        if (j.id <= baseline || claimed_jobs.contains(j.id)) continue;
        if (j.title == spool_doc_name) continue;
        claimed_jobs.insert(j.id);
        return j;
    }
    return std::nullopt;
}

// One silent print between asking CUPS about the queue and hearing from it about the job.
struct SilentPrint {
    GtkShell* shell = nullptr;
    std::string label;
    std::string printer;
    std::shared_ptr<Slot> slot;
    int baseline = 0;   // newest job id on the queue before this print
    std::string media;  // the queue's default paper
    std::optional<std::string> failure;
    WebKitPrintOperation* operation = nullptr;  // owned

    ~SilentPrint() {
        if (operation) g_object_unref(operation);
    }
};

// The queue's own default paper, as a print box would start with: an 80 mm receipt roll prints
// on 80 mm paper rather than on GTK's locale default (A4 or Letter), which the printer's driver
// would shrink to fit its roll. An unknown or missing name keeps GTK's default.
GtkPageSetup* zero_margin_page(const std::string& media) {
    GtkPageSetup* page = gtk_page_setup_new();
    if (pwg_media_t* m = media.empty() ? nullptr : pwgMediaForPWG(media.c_str());
        m && m->width > 0 && m->length > 0) {
        GtkPaperSize* paper = gtk_paper_size_new_custom(
            media.c_str(), media.c_str(), m->width / 100.0, m->length / 100.0, GTK_UNIT_MM);
        gtk_page_setup_set_paper_size(page, paper);
        gtk_paper_size_free(paper);
    }
    gtk_page_setup_set_top_margin(page, 0, GTK_UNIT_MM);
    gtk_page_setup_set_bottom_margin(page, 0, GTK_UNIT_MM);
    gtk_page_setup_set_left_margin(page, 0, GTK_UNIT_MM);
    gtk_page_setup_set_right_margin(page, 0, GTK_UNIT_MM);
    return page;
}

void confirm_with_cups(std::shared_ptr<SilentPrint> p) {
    auto outcome = std::make_shared<PrintOutcome>();
    run_off_ui(
        [p, outcome] {
            auto jobs = queue_jobs(p->printer);
            if (!jobs) {
                *outcome = err(jobs.error());
                return;
            }
            auto job = claim_new_job(*jobs, p->baseline);
            if (!job) {
                // WebKit is done and the queue holds no new job: CUPS turned the page away.
                *outcome = err(printer_unavailable);
            } else if (job->state == job_canceled || job->state == job_aborted) {
                *outcome = err(print_error);
            }
        },
        [p, outcome] { p->slot->complete(std::move(*outcome)); });
}

struct PrintCallbacks {
    static void failed(WebKitPrintOperation*, GError* error, gpointer data) {
        auto& p = *static_cast<std::shared_ptr<SilentPrint>*>(data);
        if (!p->failure) p->failure = error && error->message ? error->message : print_error;
    }

    // WebKit emits "finished" after "failed" too: this is the one place a print ends.
    static void finished(WebKitPrintOperation* op, gpointer data) {
        g_signal_handlers_disconnect_by_data(op, data);
        std::unique_ptr<std::shared_ptr<SilentPrint>> box(
            static_cast<std::shared_ptr<SilentPrint>*>(data));
        std::shared_ptr<SilentPrint> p = std::move(*box);
        if (p->failure) {
            p->slot->complete(err(*p->failure));
            return;
        }
        confirm_with_cups(std::move(p));
    }
};

void start_print(std::shared_ptr<SilentPrint> p) {
    WebKitWebView* view = p->shell->web_view(p->label);
    if (!view) {
        p->slot->complete(missing(p->label));
        return;
    }
    webkit_settings_set_print_backgrounds(webkit_web_view_get_settings(view), TRUE);
    GObjectPtr<GtkPrintSettings> settings(gtk_print_settings_new());
    gtk_print_settings_set_printer(settings.get(), p->printer.c_str());
    GObjectPtr<GtkPageSetup> page(zero_margin_page(p->media));
    p->operation = webkit_print_operation_new(view);
    webkit_print_operation_set_print_settings(p->operation, settings.get());
    webkit_print_operation_set_page_setup(p->operation, page.get());
    WebKitPrintOperation* op = p->operation;
    auto* box = new std::shared_ptr<SilentPrint>(std::move(p));
    g_signal_connect(op, "failed", G_CALLBACK(PrintCallbacks::failed), box);
    g_signal_connect(op, "finished", G_CALLBACK(PrintCallbacks::finished), box);
    webkit_print_operation_print(op);
}

}  // namespace

void GtkShell::silent_print(std::string_view label, std::string printer,
                            std::function<void(PrintOutcome)> done) {
    auto p = std::make_shared<SilentPrint>();
    p->shell = this;
    p->label = std::string(label);
    p->printer = std::move(printer);
    p->slot = Slot::make(std::move(done));
    // Should the event loop never run this (the application is ending), the print and its
    // completion are dropped together: a waiter hears "cancelled".
    post_ui([p] {
        if (!p->shell->web_view(p->label)) {
            p->slot->complete(missing(p->label));
            return;
        }
        auto queue = std::make_shared<Result<QueueState>>(QueueState{});
        auto baseline = std::make_shared<Result<int>>(0);
        run_off_ui(
            [p, queue, baseline] {
                *queue = query_queue(p->printer);
                if (!*queue || !(*queue)->found) return;
                auto jobs = queue_jobs(p->printer);
                if (!jobs) {
                    *baseline = err(jobs.error());
                } else {
                    *baseline = jobs->empty() ? 0 : jobs->back().id;
                }
            },
            [p, queue, baseline] {
                if (!*queue) {
                    p->slot->complete(err(queue->error()));
                    return;
                }
                if (!*baseline) {
                    p->slot->complete(err(baseline->error()));
                    return;
                }
                const QueueState& q = **queue;
                // A stopped queue would hold the receipt until someone starts it again: for a
                // customer at the counter, that is a receipt that did not print.
                if (q.found && (!q.accepting || q.stopped)) {
                    p->slot->complete(err(printer_unavailable));
                    return;
                }
                // A name CUPS does not know goes on to WebKit all the same, whose own answer
                // ("Printer not found") says it best; should it ever claim success, the queue
                // holds no job and the print still fails.
                p->baseline = **baseline;
                p->media = q.media;
                start_print(p);
            });
    });
}

void GtkShell::open_print_box(std::string_view label) {
    // Never inside the caller: the dialog runs its own loop until it closes, and the caller may
    // be a navigation decision that WebKit is waiting for.
    post_ui([this, label = std::string(label)] {
        WebKitWebView* view = web_view(label);
        if (!view) return;
        webkit_settings_set_print_backgrounds(webkit_web_view_get_settings(view), TRUE);
        WebKitPrintOperation* op = webkit_print_operation_new(view);
        // The operation lives until it has printed what the user chose, or was cancelled.
        g_signal_connect(op, "finished", G_CALLBACK(g_object_unref), nullptr);
        const WebKitPrintOperationResponse response =
            webkit_print_operation_run_dialog(op, toplevel(label));
        if (response != WEBKIT_PRINT_OPERATION_RESPONSE_PRINT) {
            g_signal_handlers_disconnect_by_func(op, reinterpret_cast<gpointer>(g_object_unref),
                                                 nullptr);
            g_object_unref(op);
        }
    });
}

}  // namespace kv::gtk
