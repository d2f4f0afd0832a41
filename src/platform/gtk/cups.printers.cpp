#include "platform/gtk/cups.printers.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <cups/cups.h>
#include <glib.h>
#include <sys/socket.h>

#include "platform/gtk/cups.follow.hpp"
#include "platform/gtk/cups.queue.hpp"
#include "platform/gtk/gobject_ptr.hpp"

namespace kv::gtk {

namespace {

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

// The text for an HTTP step of a job (starting or writing the document) that did not go on. These
// steps report an HTTP status and leave CUPS's last error untouched.
std::string http_error(http_t* http, http_status_t status) {
    if (status == HTTP_STATUS_ERROR) {
        const int code = httpError(http);
        if (code != 0) return std::strerror(code);
    }
    return httpStatus(status);
}

// A job that exists on the server; cancelled unless it was finished, so that no half-written
// ticket stays in the queue.
class Job {
  public:
    Job(HttpPtr& http, const SpoolJob& job, double limit_s)
        : http_(http), job_(job), limit_s_(limit_s) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() {
        if (job_.id <= 0) return;
        // The job's own connection may be stuck in the middle of a request: drop it. The job is
        // cancelled only while it is still ours (a scheduler restarted meanwhile may have given
        // its number to another).
        http_.reset();
        (void)cancel_if_ours(job_, limit_s_);
    }
    void finished() { job_.id = 0; }

  private:
    HttpPtr& http_;
    SpoolJob job_;
    double limit_s_;
};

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

// Sends the whole document as one job and returns it; `started` hears of it, with what makes it
// ours, before the first byte goes. A job that fails part-way is cancelled.
Result<SpoolJob> send_job(HttpPtr& http, const std::string& printer,
                          std::span<const std::uint8_t> data, const CupsDocument& doc,
                          const SpoolJobStarted& started, double limit_s) {
    cups_option_t* options = nullptr;
    int count = 0;
    for (const auto& [name, value] : doc.options) {
        count = cupsAddOption(name.c_str(), value.c_str(), count, &options);
    }
    const int id = cupsCreateJob(http.get(), printer.c_str(), doc.title.c_str(), count, options);
    cupsFreeOptions(count, options);
    if (id <= 0) return err("printer refused the job (" + cups_error() + ")");
    const SpoolJob made = describe_new_job(http.get(), id, printer, doc.title);
    Job job(http, made, limit_s);
    if (started) started(made);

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
    return made;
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
        auto sent = send_job(http, printer, data, doc, {}, limit_s_);
        if (!sent) return err(sent.error());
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
        // Listening for the job's end before looking at it: it may end, and be forgotten by a
        // scheduler that keeps no history, while it is followed.
        const JobEnds ends(job.printer, follow_lease(limits), limit_s_);
        return follow_job(http.get(), job, limits, ends, limit_s_);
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
    // Listening for the job's end before it can end: a scheduler that keeps no job history
    // forgets the job the moment it ends, and this is then the only word on how.
    const JobEnds ends(printer, follow_lease(limits), question_limit_s);
    auto sent = send_job(http, printer, data, doc, started, question_limit_s);
    if (!sent) return err(sent.error());
    return follow_job(http.get(), *sent, limits, ends, question_limit_s);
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
