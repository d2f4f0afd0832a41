#include "platform/gtk/cups.queue.hpp"

#include <algorithm>
#include <memory>

#include <cups/cups.h>
#include <sys/socket.h>

namespace kv::gtk {

namespace {

struct HttpClose {
    void operator()(http_t* h) const { httpClose(h); }
};
using HttpPtr = std::unique_ptr<http_t, HttpClose>;

struct IppDelete {
    void operator()(ipp_t* p) const { ippDelete(p); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDelete>;

std::string cups_error() {
    const char* text = cupsLastErrorString();
    if (text && *text) return text;
    return ippErrorString(cupsLastError());
}

// A connection of our own per question: the library's default one is per thread and may be
// left in any state by whatever ran on this pool thread before.
Result<HttpPtr> connect_cups(double limit_s) {
    HttpPtr http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              static_cast<int>(limit_s * 1000), nullptr));
    if (!http) {
        return err("the print service at " + std::string(cupsServer()) +
                   " cannot be reached: " + cups_error());
    }
    // Without a callback, a request that hears nothing for this long fails.
    httpSetTimeout(http.get(), limit_s, nullptr, nullptr);
    return http;
}

}  // namespace

Result<QueueState> query_queue(const std::string& printer, double limit_s) {
    QueueState q;
    // "name/instance" names an option set of another queue, never a queue of its own.
    if (printer.empty() || printer.find('/') != std::string::npos) return q;
    auto http = connect_cups(limit_s);
    if (!http) return err(http.error());
    // Asked directly rather than through cupsGetNamedDest, which gives up on a silent server
    // only after minutes and then calls the queue missing.
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                     "/printers/%s", printer.c_str());
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    static const char* const wanted[] = {"printer-name", "printer-state",
                                         "printer-is-accepting-jobs", "printer-state-message",
                                         "media-default"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 5, nullptr,
                  wanted);
    const IppPtr answer(cupsDoRequest(http->get(), request, "/"));
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return q;
    if (!answer || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
        return err("the print service did not answer about \"" + printer + "\": " + cups_error());
    }
    // CUPS finds a queue whatever the letter case of the name; the printer chosen here is the
    // one of exactly this name.
    if (ipp_attribute_t* a = ippFindAttribute(answer.get(), "printer-name", IPP_TAG_NAME)) {
        const char* name = ippGetString(a, 0, nullptr);
        if (!name || printer != name) return q;
    }
    q.found = true;
    q.accepting = true;  // the scheduler always says; should it not, the job itself will tell
    if (ipp_attribute_t* a =
            ippFindAttribute(answer.get(), "printer-is-accepting-jobs", IPP_TAG_BOOLEAN)) {
        q.accepting = ippGetBoolean(a, 0) != 0;
    }
    if (ipp_attribute_t* a = ippFindAttribute(answer.get(), "printer-state", IPP_TAG_ENUM)) {
        q.stopped = ippGetInteger(a, 0) == IPP_PSTATE_STOPPED;
    }
    if (ipp_attribute_t* a =
            ippFindAttribute(answer.get(), "printer-state-message", IPP_TAG_TEXT)) {
        if (const char* m = ippGetString(a, 0, nullptr)) q.message = m;
    }
    if (ipp_attribute_t* a = ippFindAttribute(answer.get(), "media-default", IPP_TAG_ZERO)) {
        if (const char* m = ippGetString(a, 0, nullptr)) q.media = m;
    }
    return q;
}

Result<std::vector<QueueJob>> queue_jobs(const std::string& printer, double limit_s) {
    auto http = connect_cups(limit_s);
    if (!http) return err(http.error());
    cups_job_t* jobs = nullptr;
    const int n = cupsGetJobs2(http->get(), &jobs, printer.c_str(), 0, CUPS_WHICHJOBS_ALL);
    if (n < 0) return err(cups_error());
    std::vector<QueueJob> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        out.push_back(
            {jobs[i].id, static_cast<int>(jobs[i].state), jobs[i].title ? jobs[i].title : ""});
    cupsFreeJobs(n, jobs);
    std::sort(out.begin(), out.end(),
              [](const QueueJob& a, const QueueJob& b) { return a.id < b.id; });
    return out;
}

}  // namespace kv::gtk
