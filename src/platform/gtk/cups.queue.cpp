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

struct DestFree {
    void operator()(cups_dest_t* d) const { cupsFreeDests(1, d); }
};
using DestPtr = std::unique_ptr<cups_dest_t, DestFree>;

std::string cups_error() {
    const char* text = cupsLastErrorString();
    if (text && *text) return text;
    return ippErrorString(cupsLastError());
}

// A connection of our own per question: the library's default one is per thread and may be
// left in any state by whatever ran on this pool thread before.
Result<HttpPtr> connect_cups() {
    HttpPtr http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              30000, nullptr));
    if (!http) {
        return err("the print service at " + std::string(cupsServer()) +
                   " cannot be reached: " + cups_error());
    }
    return http;
}

}  // namespace

Result<QueueState> query_queue(const std::string& printer) {
    QueueState q;
    // "name/instance" names an option set of another queue, never a queue of its own.
    if (printer.empty() || printer.find('/') != std::string::npos) return q;
    auto http = connect_cups();
    if (!http) return err(http.error());
    const DestPtr dest(cupsGetNamedDest(http->get(), printer.c_str(), nullptr));
    // The connection stands, so the server is there: a name it cannot find is not a queue.
    if (!dest) return q;
    q.found = true;
    const char* accepting =
        cupsGetOption("printer-is-accepting-jobs", dest->num_options, dest->options);
    q.accepting = accepting && std::string(accepting) == "true";
    const char* state = cupsGetOption("printer-state", dest->num_options, dest->options);
    q.stopped = state && std::string(state) == "5";
    if (const char* m = cupsGetOption("printer-state-message", dest->num_options, dest->options)) {
        q.message = m;
    }
    return q;
}

Result<std::vector<QueueJob>> queue_jobs(const std::string& printer) {
    auto http = connect_cups();
    if (!http) return err(http.error());
    cups_job_t* jobs = nullptr;
    const int n = cupsGetJobs2(http->get(), &jobs, printer.c_str(), 0, CUPS_WHICHJOBS_ALL);
    if (n < 0) return err(cups_error());
    std::vector<QueueJob> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back({jobs[i].id, static_cast<int>(jobs[i].state)});
    cupsFreeJobs(n, jobs);
    std::sort(out.begin(), out.end(),
              [](const QueueJob& a, const QueueJob& b) { return a.id < b.id; });
    return out;
}

}  // namespace kv::gtk
