#include "platform/gtk/cups.printers.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <cups/cups.h>
#include <glib.h>
#include <sys/socket.h>

#include "platform/gtk/cups.queue.hpp"
#include "platform/gtk/gobject_ptr.hpp"

namespace kv::gtk {

namespace {

struct HttpClose {
    void operator()(http_t* h) const { httpClose(h); }
};
using HttpPtr = std::unique_ptr<http_t, HttpClose>;

struct DestFree {
    void operator()(cups_dest_t* d) const { cupsFreeDests(1, d); }
};
using DestPtr = std::unique_ptr<cups_dest_t, DestFree>;

// The array cupsGetDests2 hands out, freed whole.
class DestList {
  public:
    DestList(int count, cups_dest_t* dests) : count_(count < 0 ? 0 : count), dests_(dests) {}
    DestList(const DestList&) = delete;
    DestList& operator=(const DestList&) = delete;
    ~DestList() {
        if (dests_) cupsFreeDests(count_, dests_);
    }
    const cups_dest_t* begin() const { return dests_; }
    const cups_dest_t* end() const { return dests_ ? dests_ + count_ : dests_; }

  private:
    int count_;
    cups_dest_t* dests_;
};

// CUPS keeps its last error per thread; this is the text of the call that just failed.
std::string cups_error() {
    const char* text = cupsLastErrorString();
    if (text && *text) return text;
    return ippErrorString(cupsLastError());
}

// The text for an HTTP step of a job (starting or writing the document) that did not go on. These
// steps report an HTTP status and leave CUPS's last error untouched.
std::string http_error(http_t* http, http_status_t status) {
    if (status == HTTP_STATUS_ERROR) {
        const int code = httpError(http);
        if (code != 0) return std::strerror(code);
    }
    return httpStatus(status);
}

// One connection per operation, closed when it ends. A connection of our own (rather than the
// library's per-thread default) means a job that broke off mid-request leaves nothing behind for
// the next call on the same pool thread.
HttpPtr connect_cups(std::string& error, double limit_s = cups_answer_limit_s) {
    HttpPtr http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              static_cast<int>(limit_s * 1000), nullptr));
    if (!http) {
        error = "the print service at " + std::string(cupsServer()) +
                " cannot be reached: " + cups_error();
        return http;
    }
    // Without a callback, a request or a write that hears nothing for this long fails: a print
    // service that takes the connection and then says nothing must not hold a ticket, or the
    // Printers window's list, for ever.
    httpSetTimeout(http.get(), limit_s, nullptr, nullptr);
    return http;
}

// A job that exists on the server; cancelled unless it was finished, so that no half-written
// ticket stays in the queue.
class Job {
  public:
    Job(HttpPtr& http, const std::string& printer, int id)
        : http_(http), printer_(printer), id_(id) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() {
        if (id_ <= 0) return;
        // The job's own connection may be stuck in the middle of a request: drop it and cancel
        // over a fresh one.
        http_.reset();
        std::string ignored;
        if (HttpPtr http = connect_cups(ignored)) {
            (void)cupsCancelJob2(http.get(), printer_.c_str(), id_, 0);
        }
    }
    void finished() { id_ = 0; }

  private:
    HttpPtr& http_;
    const std::string& printer_;
    int id_;
};

struct IppFree {
    void operator()(ipp_t* p) const { ippDelete(p); }
};
using IppPtr = std::unique_ptr<ipp_t, IppFree>;

std::string ipp_text(ipp_t* response, const char* name) {
    ipp_attribute_t* a = ippFindAttribute(response, name, IPP_TAG_ZERO);
    if (!a) return {};
    std::string out;
    for (int i = 0; i < ippGetCount(a); ++i) {
        const char* v = ippGetString(a, i, nullptr);
        if (!v || !*v || std::strcmp(v, "none") == 0) continue;
        if (!out.empty()) out += ", ";
        out += v;
    }
    return out;
}

struct QueueState {
    int state = 0;  // ipp_pstate_t
    bool accepting = true;
    std::string reason;
};

Result<QueueState> queue_state(http_t* http, const std::string& printer) {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                     "/printers/%s", printer.c_str());
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    static const char* const wanted[] = {"printer-state", "printer-state-message",
                                         "printer-state-reasons", "printer-is-accepting-jobs"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr,
                  wanted);
    IppPtr response(cupsDoRequest(http, request, "/"));
    if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
        return err("printer not found (" + cups_error() + ")");
    }
    QueueState q;
    q.state = ippGetInteger(ippFindAttribute(response.get(), "printer-state", IPP_TAG_ENUM), 0);
    if (ipp_attribute_t* a =
            ippFindAttribute(response.get(), "printer-is-accepting-jobs", IPP_TAG_BOOLEAN)) {
        q.accepting = ippGetBoolean(a, 0);
    }
    q.reason = ipp_text(response.get(), "printer-state-message");
    if (q.reason.empty()) q.reason = ipp_text(response.get(), "printer-state-reasons");
    return q;
}

// "printer not found (...)" unless the spooler knows a queue of exactly this name.
Result<QueueState> check_dest(http_t* http, const std::string& printer) {
    // "name/instance" would address an lpoptions instance of another queue.
    if (printer.empty() || printer.find('/') != std::string::npos) {
        return err("printer not found (no printer is named \"" + printer + "\")");
    }
    // Ask for the queue first: a job for a queue that is not there fails with a vague server
    // error, which would read the same as a printer that refuses work. Asked directly rather
    // than through cupsGetNamedDest, which waits minutes on a print service that says nothing.
    return queue_state(http, printer);
}

Status ready_for_job(const Result<QueueState>& q) {
    if (!q) return err(q.error());
    if (q->state == IPP_PSTATE_STOPPED) {
        return err("printer is stopped (" + (q->reason.empty() ? "paused" : q->reason) + ")");
    }
    if (!q->accepting) {
        return err("printer is not taking jobs (" +
                   (q->reason.empty() ? "rejecting jobs" : q->reason) + ")");
    }
    return {};
}

struct JobState {
    bool answered = false;  // the scheduler answered the question
    bool known = true;      // false: the scheduler no longer knows the job
    int state = 0;          // ipp_jstate_t
    int impressions = 0;    // job-impressions-completed: the backend has started sending
    std::string reasons;    // job-state-reasons, as keywords
    std::string message;    // job-printer-state-message, else the reasons
    std::string error;      // why the scheduler could not be asked
};

JobState job_state(http_t* http, int id) {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                     "/jobs/%d", id);
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    static const char* const wanted[] = {"job-state", "job-state-reasons",
                                         "job-printer-state-message", "job-impressions-completed",
                                         "job-media-sheets-completed"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 5, nullptr,
                  wanted);
    IppPtr response(cupsDoRequest(http, request, "/"));
    JobState j;
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) {
        j.answered = true;
        j.known = false;
        return j;
    }
    if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
        j.error = cups_error();
        return j;
    }
    j.answered = true;
    j.state = ippGetInteger(ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM), 0);
    for (const char* count : {"job-impressions-completed", "job-media-sheets-completed"}) {
        if (ipp_attribute_t* a = ippFindAttribute(response.get(), count, IPP_TAG_INTEGER)) {
            j.impressions = std::max(j.impressions, ippGetInteger(a, 0));
        }
    }
    j.reasons = ipp_text(response.get(), "job-state-reasons");
    j.message = ipp_text(response.get(), "job-printer-state-message");
    if (j.message.empty()) j.message = j.reasons;
    return j;
}

bool cancel_job(const std::string& printer, int id) {
    std::string ignored;
    HttpPtr http = connect_cups(ignored);
    return http && cupsCancelJob2(http.get(), printer.c_str(), id, 0) <= IPP_STATUS_OK_CONFLICTING;
}

// Sends the whole document as one job and returns its id; `started` hears the id before the
// first byte goes. A job that fails part-way is cancelled.
Result<int> send_job(HttpPtr& http, const std::string& printer, std::span<const std::uint8_t> data,
                     const CupsDocument& doc, const SpoolJobStarted& started) {
    cups_option_t* options = nullptr;
    int count = 0;
    for (const auto& [name, value] : doc.options) {
        count = cupsAddOption(name.c_str(), value.c_str(), count, &options);
    }
    const int id = cupsCreateJob(http.get(), printer.c_str(), doc.title.c_str(), count, options);
    cupsFreeOptions(count, options);
    if (id <= 0) return err("printer refused the job (" + cups_error() + ")");
    Job job(http, printer, id);
    if (started) started(SpoolJob{id, {}, printer, doc.title, 0});

    const http_status_t begun =
        cupsStartDocument(http.get(), printer.c_str(), id, doc.title.c_str(), doc.format, 1);
    if (begun != HTTP_STATUS_CONTINUE) {
        return err("printer refused the job (" + http_error(http.get(), begun) + ")");
    }
    for (std::size_t offset = 0; offset < data.size();) {
        const std::size_t n = spool_chunk(data.size() - offset);
        const http_status_t wrote = cupsWriteRequestData(
            http.get(), reinterpret_cast<const char*>(data.data() + offset), n);
        if (wrote != HTTP_STATUS_CONTINUE) {
            return err("printer stopped taking the ticket (" + http_error(http.get(), wrote) + ")");
        }
        offset += n;
    }
    if (cupsFinishDocument(http.get(), printer.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE) {
        return err("printer stopped taking the ticket (" + cups_error() + ")");
    }
    job.finished();
    return id;
}

std::string seconds_text(std::chrono::milliseconds d) {
    return std::to_string((d.count() + 999) / 1000) + " s";
}

// Waits for the scheduler to say what became of job `id`. See FollowLimits: a job that can still
// be stopped before any byte of it left is cancelled once it waited too long, so that it cannot
// come out later as a duplicate of a ticket printed again by hand; one whose bytes may be on
// their way is never cancelled, and past its own bound is reported as what it is.
Status follow_job(http_t* http, const std::string& printer, int id, const FollowLimits& limits) {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    bool sending = false;  // the backend reached the printer: bytes may be on their way
    std::string last;      // the latest word on the job
    auto word = [&](const std::string& fallback) { return last.empty() ? fallback : last; };
    for (;;) {
        const JobState j = job_state(http, id);
        if (j.answered && !j.known) {
            // Not "still waiting": the scheduler has dropped the job (its history was cleared,
            // or it lost its state). Whether it printed is not known any more.
            return err(
                "the print service no longer knows the ticket; it left the queue "
                "without a word on whether it printed" +
                (last.empty() ? std::string() : " (" + last + ")"));
        }
        if (j.answered) {
            if (!j.message.empty()) last = j.message;
            if (j.impressions > 0) sending = true;
            switch (j.state) {
                case IPP_JSTATE_COMPLETED:
                    return {};
                case IPP_JSTATE_CANCELED:
                    return err("the ticket was cancelled at the print service (" +
                               word("cancelled") + ")");
                case IPP_JSTATE_ABORTED:
                    return err("the print service gave up on the ticket (" + word("aborted") + ")");
                case IPP_JSTATE_HELD:
                case IPP_JSTATE_STOPPED:
                    // A job still being received is held for a moment; any other hold waits for a
                    // person, or for a retry that would print the ticket late.
                    if (j.state == IPP_JSTATE_HELD &&
                        j.reasons.find("job-incoming") != std::string::npos) {
                        break;
                    }
                    (void)cancel_job(printer, id);
                    if (sending) {
                        return err(
                            "printer stopped part-way through the ticket; part of it may "
                            "have printed (" +
                            word("stopped") + ")");
                    }
                    if (j.state == IPP_JSTATE_STOPPED) {
                        return err("printer is stopped (" + word("stopped") + ")");
                    }
                    return err("printer is holding the ticket (" + word("held") + ")");
                default:
                    break;
            }
        }
        const auto waited = duration_cast<milliseconds>(steady_clock::now() - start);
        if (!sending && waited >= limits.waiting) {
            (void)cancel_job(printer, id);
            if (!j.answered) {
                return err(
                    "printer did not print the ticket (the print service stopped "
                    "answering: " +
                    j.error + ")");
            }
            if (last.empty()) {
                if (auto q = queue_state(http, printer); q && !q->reason.empty()) last = q->reason;
            }
            return err("printer did not print the ticket (" + word("no word from the printer") +
                       ")");
        }
        if (sending && waited >= limits.sending) {
            return err("printer took the ticket but has not confirmed it after " +
                       seconds_text(waited) + "; it may still print (" +
                       word("no word from the printer") + ")");
        }
        // Most tickets are done within a few tens of milliseconds: look often at first.
        const auto pause = waited < seconds(1) ? milliseconds(10) : milliseconds(100);
        std::this_thread::sleep_for(pause);
    }
}

class CupsPrinters final : public Printers {
  public:
    explicit CupsPrinters(double limit_s) : limit_s_(limit_s) {}

    std::vector<std::string> list_installed_printers() override {
        std::string ignored;
        HttpPtr http = connect_cups(ignored, limit_s_);
        if (!http) return {};
        cups_dest_t* dests = nullptr;
        const int count = cupsGetDests2(http.get(), &dests);
        const DestList list(count, dests);
        std::vector<std::string> names;
        for (const cups_dest_t& d : list) {
            // lpoptions instances ("name/instance") are option sets, not printers of their own.
            if (d.instance || !d.name) continue;
            names.emplace_back(d.name);
        }
        sort_printer_names(names);
        return names;
    }

    Status spool_raw(const std::string& printer, std::span<const std::uint8_t> data) override {
        std::string error;
        HttpPtr http = connect_cups(error, limit_s_);
        if (!http) return err("printer not found (" + error + ")");
        if (auto known = check_dest(http.get(), printer); !known) return err(known.error());

        // CUPS turns away a job without data and keeps it held in the queue until someone
        // cancels it. An empty ticket has nothing for the printer anyway: the queue is known to
        // exist, so report success without making a job.
        if (data.empty()) return {};
        CupsDocument doc;
        doc.title = std::string(spool_doc_name);
        doc.format = CUPS_FORMAT_RAW;
        auto id = send_job(http, printer, data, doc, {});
        if (!id) return err(id.error());
        return {};
    }

    Status queue_ready(const std::string& printer) override {
        std::string error;
        HttpPtr http = connect_cups(error, limit_s_);
        if (!http) return err("printer not found (" + error + ")");
        return ready_for_job(check_dest(http.get(), printer));
    }

    Result<std::vector<std::string>> installed_printers() override {
        std::string error;
        HttpPtr http = connect_cups(error, limit_s_);
        if (!http) return err(error);
        cups_dest_t* dests = nullptr;
        const int count = cupsGetDests2(http.get(), &dests);
        const DestList list(count, dests);
        // No queue at all is an answer; a scheduler that cannot list them is not.
        if (count <= 0 && cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE &&
            cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) {
            return err("the print service did not list its printers: " + cups_error());
        }
        std::vector<std::string> names;
        for (const cups_dest_t& d : list) {
            if (d.instance || !d.name) continue;
            names.emplace_back(d.name);
        }
        sort_printer_names(names);
        return names;
    }

    Status spool_raw_printed(const std::string& printer, std::span<const std::uint8_t> data,
                             const FollowLimits& limits, const SpoolJobStarted& started) override {
        CupsDocument doc;
        doc.title = std::string(spool_doc_name);
        doc.format = CUPS_FORMAT_RAW;
        return print_followed(printer, data, doc, limits, started, limit_s_);
    }

    Status job_printed(const SpoolJob& job, const FollowLimits& limits) override {
        std::string error;
        HttpPtr http = connect_cups(error, limit_s_);
        if (!http) return err("the print service cannot be asked about the ticket (" + error + ")");
        return follow_job(http.get(), job.printer, job.id, limits);
    }

  private:
    double limit_s_;
};

}  // namespace

Status print_followed(const std::string& printer, std::span<const std::uint8_t> data,
                      const CupsDocument& doc, const FollowLimits& limits,
                      const SpoolJobStarted& started, double question_limit_s) {
    std::string error;
    HttpPtr http = connect_cups(error, question_limit_s);
    if (!http) return err("printer not found (" + error + ")");
    // One question tells both whether the queue is there and whether it prints now.
    if (auto ready = ready_for_job(check_dest(http.get(), printer)); !ready) return ready;
    if (data.empty()) return {};
    auto id = send_job(http, printer, data, doc, started);
    if (!id) return err(id.error());
    return follow_job(http.get(), printer, *id, limits);
}

void sort_printer_names(std::vector<std::string>& names) {
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(names.size());
    for (auto& name : names) {
        if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) continue;
        GCharPtr lower(g_utf8_strdown(name.data(), static_cast<gssize>(name.size())));
        keyed.emplace_back(lower.get(), std::move(name));
    }
    // std::string compares as unsigned bytes, which for UTF-8 is code point order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    names.clear();
    for (auto& [key, name] : keyed) names.push_back(std::move(name));
}

std::unique_ptr<Printers> make_cups_printers(double answer_limit_s) {
    return std::make_unique<CupsPrinters>(answer_limit_s);
}

}  // namespace kv::gtk
