// Printing a web view's page: silently on a named printer, or through WebKit's own print dialog.
//
// WebKit reports a print to a CUPS queue "finished" as soon as GTK has handed the page over,
// whatever CUPS then does with it: a queue that refuses jobs, a stopped queue or a held job all
// read as printed, and the job's id is never told. So a silent print goes another way: WebKit
// writes the page to a PDF file of ours (GTK's file printer), and the file goes to CUPS as a job
// of our own, whose id is known from the start and which is followed until CUPS says it printed,
// exactly as a raw kitchen ticket is. Nothing reaches the printer after the caller gave up.
#include <glib/gi18n.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <cups/cups.h>

#include "platform/completion_slot.hpp"
#include "platform/gtk/cups.printers.hpp"
#include "platform/gtk/cups.queue.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/gtk.shell.hpp"
#include "platform/gtk/gtk.window.hpp"
#include "platform/printers.hpp"

namespace kv::gtk {

namespace {

using Slot = CompletionSlot<PrintOutcome>;

// The failure receipts log when the queue cannot take the page, under the numbered name the
// receipt log uses for a printer that is not available.
constexpr const char* printer_unavailable = "print status 1";
constexpr const char* print_error = "print status 2";

// How the page's job is named in the queue.
constexpr const char* print_job_title = "Kelvora print";

// A page printed on roll paper is as long as what it shows, within these bounds.
constexpr double roll_width_max_mm = 90.0;
constexpr double roll_length_min_mm = 30.0;
constexpr double roll_length_max_mm = 1000.0;
// WebKit lays a printed page out at least this much wider than the paper, in CSS pixels per
// point, and at most twice as wide before it shrinks the page to fit.
constexpr double print_layout_min_scale = 1.25;
constexpr double print_layout_max_scale = 2.0;
constexpr double points_per_mm = 72.0 / 25.4;

// How long a page may take at the spooler: as long as a kitchen ticket.
constexpr FollowLimits page_limits{};

Status missing(std::string_view label) {
    return err("no window labelled \"" + std::string(label) + "\"");
}

bool given_up(const SilentPrintOptions& options) {
    return options.start_by && std::chrono::steady_clock::now() > *options.start_by;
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

// A folder of our own for one page's PDF, removed with everything in it.
class TempFolder {
  public:
    TempFolder() {
        GErrorOut error;
        GCharPtr dir(g_dir_make_tmp("kelvora-print-XXXXXX", error.out()));
        if (dir) path_ = dir.get();
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        if (path_.empty()) return;
        (void)g_remove((path_ + "/page.pdf").c_str());
        (void)g_rmdir(path_.c_str());
    }
    bool ok() const { return !path_.empty(); }
    std::string file() const { return path_ + "/page.pdf"; }

  private:
    std::string path_;
};

// One silent print, from the question to CUPS about the queue to CUPS's word on the job.
struct SilentPrint {
    GtkShell* shell = nullptr;
    std::string label;
    std::string printer;
    std::shared_ptr<Slot> slot;
    SilentPrintOptions options;
    std::string media;                 // the queue's default paper (a PWG name)
    std::optional<double> length_mm;   // roll paper: the page's own length
    std::optional<double> content_mm;  // how long the page's content is, as printed
    // The page is held (SilentPrintOptions::holds_page) and must still be this document when
    // it is laid out.
    bool holding = false;
    std::uint64_t document = 0;
    std::unique_ptr<TempFolder> folder;
    std::optional<std::string> failure;
    WebKitPrintOperation* operation = nullptr;  // owned

    ~SilentPrint() {
        if (operation) g_object_unref(operation);
    }
};

// The queue's own default paper, as a print box would start with: an 80 mm receipt roll prints
// on 80 mm paper rather than on GTK's locale default (A4 or Letter), which the printer's driver
// would shrink to fit its roll. An unknown or missing name keeps GTK's default.
pwg_media_t* queue_paper(const std::string& media) {
    pwg_media_t* m = media.empty() ? nullptr : pwgMediaForPWG(media.c_str());
    return m && m->width > 0 && m->length > 0 ? m : nullptr;
}

// A roll (a receipt printer's paper) rather than sheets: a self-describing roll size, or paper
// no wider than a receipt roll.
bool is_roll(const std::string& media) {
    if (media.rfind("roll_", 0) == 0) return true;
    pwg_media_t* m = queue_paper(media);
    return m && m->width / 100.0 <= roll_width_max_mm;
}

GtkPageSetup* zero_margin_page(const SilentPrint& p) {
    GtkPageSetup* page = gtk_page_setup_new();
    if (pwg_media_t* m = queue_paper(p.media)) {
        const double width = m->width / 100.0;
        const double length = p.length_mm ? *p.length_mm : m->length / 100.0;
        GtkPaperSize* paper =
            gtk_paper_size_new_custom(p.media.c_str(), p.media.c_str(), width, length, GTK_UNIT_MM);
        gtk_page_setup_set_paper_size(page, paper);
        gtk_paper_size_free(paper);
    }
    gtk_page_setup_set_top_margin(page, 0, GTK_UNIT_MM);
    gtk_page_setup_set_bottom_margin(page, 0, GTK_UNIT_MM);
    gtk_page_setup_set_left_margin(page, 0, GTK_UNIT_MM);
    gtk_page_setup_set_right_margin(page, 0, GTK_UNIT_MM);
    return page;
}

// GTK's printer that writes the page to a file. Its name is translated, in the same language in
// the web process that renders the page as here.
const char* file_printer_name() {
    return g_dgettext("gtk30", "Print to File");
}

// The page is laid out, or will never be: navigations waiting for it may go on.
void let_page_go(SilentPrint& p) {
    if (!p.holding) return;
    p.holding = false;
    p.shell->release_page(p.label);
}

void finish(const std::shared_ptr<SilentPrint>& p, PrintOutcome outcome) {
    let_page_go(*p);
    p->slot->complete(std::move(outcome));
}

// A print that held the page finds the window on another document (the hold ran out): what it
// would lay out now is not the page that asked.
bool page_left(const SilentPrint& p) {
    return p.holding && p.shell->document_of(p.label) != p.document;
}

// The paper one page of this print takes, in millimetres: GTK's default sheet when the queue
// names no paper it knows.
double sheet_length_mm(const SilentPrint& p) {
    if (p.length_mm) return *p.length_mm;
    if (pwg_media_t* m = queue_paper(p.media)) return m->length / 100.0;
    GtkPaperSize* paper = gtk_paper_size_new(nullptr);
    const double length = gtk_paper_size_get_height(paper, GTK_UNIT_MM);
    gtk_paper_size_free(paper);
    return length;
}

double sheet_width_mm(const SilentPrint& p) {
    if (pwg_media_t* m = queue_paper(p.media)) return m->width / 100.0;
    GtkPaperSize* paper = gtk_paper_size_new(nullptr);
    const double width = gtk_paper_size_get_width(paper, GTK_UNIT_MM);
    gtk_paper_size_free(paper);
    return width;
}

// Bounds the paper of a print that asked for a bound: only the first pages go, and the caller
// hears how many the page would have taken.
void bound_pages(SilentPrint& p, GtkPrintSettings* settings) {
    if (p.options.max_paper_mm <= 0) return;
    const double sheet = sheet_length_mm(p);
    if (!(sheet > 0)) return;
    const int allowed = std::max(1, int(std::floor(p.options.max_paper_mm / sheet)));
    GtkPageRange range{0, allowed - 1};
    gtk_print_settings_set_print_pages(settings, GTK_PRINT_PAGES_RANGES);
    gtk_print_settings_set_page_ranges(settings, &range, 1);
    if (!p.content_mm) return;
    const int pages = int(std::ceil(*p.content_mm / sheet - 0.01));
    if (pages > allowed && p.options.pages_cut) p.options.pages_cut(pages, allowed);
}

// The PDF goes to CUPS as our own job, followed until CUPS says what became of it.
void send_page(std::shared_ptr<SilentPrint> p) {
    auto outcome = std::make_shared<PrintOutcome>();
    run_off_ui(
        [p, outcome] {
            std::ifstream in(p->folder->file(), std::ios::binary);
            std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                            std::istreambuf_iterator<char>()};
            if (!in.good() && !in.eof()) {
                *outcome = err(print_error);
                return;
            }
            if (bytes.empty()) {
                *outcome = err("the page could not be made ready for printing");
                return;
            }
            // The last moment the print can still be called off.
            if (given_up(p->options)) {
                *outcome = err("no answer from the printer in time; the page was not printed");
                return;
            }
            CupsDocument doc;
            doc.title = print_job_title;
            doc.format = "application/pdf";
            if (p->length_mm) {
                if (pwg_media_t* m = queue_paper(p->media)) {
                    char size[64];
                    std::snprintf(size, sizeof size, "Custom.%.1fx%.1fmm", m->width / 100.0,
                                  *p->length_mm);
                    doc.options.emplace_back("media", size);
                }
            }
            Status sent = print_followed(p->printer, bytes, doc, page_limits,
                                         p->options.job_started, cups_question_limit_s);
            // The queue turned the job away: the printer is not available.
            if (!sent && sent.error().rfind("printer refused the job", 0) == 0) {
                sent = err(printer_unavailable);
            }
            *outcome = std::move(sent);
        },
        [p, outcome] {
            p->folder.reset();
            finish(p, std::move(*outcome));
        });
}

// WebKit lays a page out for one print at a time: a second print of the same view while the
// first is being made fails. Prints of one window take turns here (UI thread only); only the
// making of the PDF waits, the spooler's part runs side by side.
std::map<std::string, std::deque<std::shared_ptr<SilentPrint>>>& rendering() {
    static std::map<std::string, std::deque<std::shared_ptr<SilentPrint>>> queues;
    return queues;
}

void render_now(std::shared_ptr<SilentPrint> p);

void render_page(std::shared_ptr<SilentPrint> p) {
    auto& queue = rendering()[p->label];
    queue.push_back(p);
    if (queue.size() == 1) render_now(std::move(p));
}

// The print at the head of its window's turn has made its PDF (or failed to): the next one goes.
void rendered(const std::string& label) {
    auto it = rendering().find(label);
    if (it == rendering().end()) return;
    if (!it->second.empty()) it->second.pop_front();
    if (it->second.empty()) {
        rendering().erase(it);
        return;
    }
    std::shared_ptr<SilentPrint> next = it->second.front();
    render_now(std::move(next));
}

struct PrintCallbacks {
    static void failed(WebKitPrintOperation*, GError* error, gpointer data) {
        auto& p = *static_cast<std::shared_ptr<SilentPrint>*>(data);
        if (!p->failure) p->failure = error && error->message ? error->message : print_error;
    }

    // WebKit emits "finished" after "failed" too: this is the one place its part ends.
    static void finished(WebKitPrintOperation* op, gpointer data) {
        g_signal_handlers_disconnect_by_data(op, data);
        std::unique_ptr<std::shared_ptr<SilentPrint>> box(
            static_cast<std::shared_ptr<SilentPrint>*>(data));
        std::shared_ptr<SilentPrint> p = std::move(*box);
        const std::string label = p->label;
        let_page_go(*p);
        if (p->failure) {
            p->folder.reset();
            finish(p, err(*p->failure));
        } else {
            send_page(std::move(p));
        }
        rendered(label);
    }
};

void render_now(std::shared_ptr<SilentPrint> p) {
    // Every way out that does not reach WebKit hands the turn on.
    auto fail = [&p](PrintOutcome outcome) {
        const std::string label = p->label;
        finish(p, std::move(outcome));
        rendered(label);
    };
    WebKitWebView* view = p->shell->web_view(p->label);
    if (!view) return fail(missing(p->label));
    if (given_up(p->options)) {
        return fail(err("no answer from the printer in time; the page was not printed"));
    }
    if (page_left(*p)) return fail(err(std::string(print_page_left)));
    p->folder = std::make_unique<TempFolder>();
    if (!p->folder->ok()) return fail(err("no folder to make the page ready in"));
    GCharPtr uri(g_filename_to_uri(p->folder->file().c_str(), nullptr, nullptr));
    if (!uri) return fail(err("no folder to make the page ready in"));

    webkit_settings_set_print_backgrounds(webkit_web_view_get_settings(view), TRUE);
    GObjectPtr<GtkPrintSettings> settings(gtk_print_settings_new());
    gtk_print_settings_set_printer(settings.get(), file_printer_name());
    gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, uri.get());
    gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    bound_pages(*p, settings.get());
    GObjectPtr<GtkPageSetup> page(zero_margin_page(*p));
    p->operation = webkit_print_operation_new(view);
    webkit_print_operation_set_print_settings(p->operation, settings.get());
    webkit_print_operation_set_page_setup(p->operation, page.get());
    WebKitPrintOperation* op = p->operation;
    auto* box = new std::shared_ptr<SilentPrint>(std::move(p));
    g_signal_connect(op, "failed", G_CALLBACK(PrintCallbacks::failed), box);
    g_signal_connect(op, "finished", G_CALLBACK(PrintCallbacks::finished), box);
    webkit_print_operation_print(op);
}

// How long the page is when printed `width_mm` wide, as WebKit lays a printed page out: at
// least 1.25 CSS pixels per point of paper, wider (up to twice) when the content needs it. Read
// from the page's screen layout, so a print style sheet that hides parts of the page leaves the
// paper a little longer than needed, never shorter. Nothing when the page cannot tell.
std::string length_script(double width_mm) {
    const double points = width_mm * points_per_mm;
    char script[640];
    std::snprintf(script, sizeof script,
                  "(function(pt,lo,hi){var r=document.documentElement;if(!r)return -1;"
                  "var old=r.style.width;var w=pt*lo;r.style.width=w+'px';"
                  "var need=r.scrollWidth;if(need>w){w=Math.min(need,pt*hi);r.style.width=w+'px';}"
                  "var h=Math.max(r.scrollHeight,r.getBoundingClientRect().height);"
                  "r.style.width=old;return h*pt/w;})(%.3f,%.3f,%.3f)",
                  points, print_layout_min_scale, print_layout_max_scale);
    return script;
}

void measured(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<SilentPrint>> box(
        static_cast<std::shared_ptr<SilentPrint>*>(data));
    std::shared_ptr<SilentPrint> p = std::move(*box);
    GErrorOut error;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out());
    if (value && jsc_value_is_number(value)) {
        const double points = jsc_value_to_double(value);
        // A few millimetres to spare: a page break in the last line would cost more paper than
        // the margin does.
        if (std::isfinite(points) && points > 0) {
            p->content_mm = points / points_per_mm;
            if (is_roll(p->media)) {
                p->length_mm =
                    std::clamp(*p->content_mm + 4.0, roll_length_min_mm, roll_length_max_mm);
            }
        }
    }
    if (value) g_object_unref(value);
    render_page(std::move(p));
}

void lay_out_and_print(std::shared_ptr<SilentPrint> p) {
    WebKitWebView* view = p->shell->web_view(p->label);
    if (!view) return finish(p, missing(p->label));
    if (page_left(*p)) return finish(p, err(std::string(print_page_left)));
    // The length is needed for a roll's page, and to tell a bounded print that it was cut.
    pwg_media_t* m = queue_paper(p->media);
    const bool roll = m && is_roll(p->media);
    if (!roll && p->options.max_paper_mm <= 0) return render_page(std::move(p));
    const std::string script = length_script(sheet_width_mm(*p));
    auto* box = new std::shared_ptr<SilentPrint>(std::move(p));
    webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), nullptr,
                                        nullptr, nullptr, measured, box);
}

}  // namespace

void GtkShell::silent_print(std::string_view label, std::string printer,
                            std::function<void(PrintOutcome)> done, SilentPrintOptions options) {
    auto p = std::make_shared<SilentPrint>();
    p->shell = this;
    p->label = std::string(label);
    p->printer = std::move(printer);
    p->slot = Slot::make(std::move(done));
    p->options = std::move(options);
    if (p->options.holds_page) {
        // Held from now: the page's next navigation may be asked about before the work posted
        // below runs.
        if (Window* w = find(label)) {
            p->holding = true;
            p->document = w->document;
            hold_page(*w);
        }
    }
    // Should the event loop never run this (the application is ending), the print and its
    // completion are dropped together: a waiter hears "cancelled".
    post_ui([p] {
        if (!p->shell->web_view(p->label)) return finish(p, missing(p->label));
        auto queue = std::make_shared<Result<QueueState>>(QueueState{});
        run_off_ui([p, queue] { *queue = query_queue(p->printer, cups_question_limit_s); },
                   [p, queue] {
                       if (!*queue) return finish(p, err(queue->error()));
                       const QueueState& q = **queue;
                       if (!q.found) {
                           return finish(p, err("printer not found (no printer is named \"" +
                                                p->printer + "\")"));
                       }
                       // A stopped queue would hold the page until someone starts it again:
                       // for a customer at the counter, that is a receipt that did not print.
                       if (!q.accepting || q.stopped) return finish(p, err(printer_unavailable));
                       p->media = q.media;
                       lay_out_and_print(p);
                   });
    });
}

void GtkShell::open_print_box(std::string_view label) {
    // Never inside the caller: the dialog runs its own loop until it closes, and the caller may
    // be a navigation decision that WebKit is waiting for.
    post_ui([this, label = std::string(label)] {
        if (exiting_) return;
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

void close_print_boxes() {
    // The print box runs a loop of its own inside the main loop; quitting the main loop does not
    // end it, so an open box would keep a quitting application alive until someone closed it.
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next) {
        if (GTK_IS_DIALOG(l->data) &&
            G_TYPE_CHECK_INSTANCE_TYPE(l->data, g_type_from_name("GtkPrintUnixDialog"))) {
            gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
        }
    }
    g_list_free(windows);
}

}  // namespace kv::gtk
