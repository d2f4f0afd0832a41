#include "platform/gtk/cups.printers.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <cups/cups.h>
#include <glib.h>
#include <sys/socket.h>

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
HttpPtr connect_cups(std::string& error) {
    HttpPtr http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              30000, nullptr));
    if (!http) {
        error = "the print service at " + std::string(cupsServer()) +
                " cannot be reached: " + cups_error();
    }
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

class CupsPrinters final : public Printers {
  public:
    std::vector<std::string> list_installed_printers() override {
        std::string ignored;
        HttpPtr http = connect_cups(ignored);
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
        // "name/instance" would address an lpoptions instance of another queue.
        if (printer.empty() || printer.find('/') != std::string::npos) {
            return err("printer not found (no printer is named \"" + printer + "\")");
        }
        std::string error;
        HttpPtr http = connect_cups(error);
        if (!http) return err("printer not found (" + error + ")");

        // Ask for the queue first: a job for a queue that is not there fails with a vague server
        // error, which would read the same as a printer that refuses work.
        const DestPtr dest(cupsGetNamedDest(http.get(), printer.c_str(), nullptr));
        if (!dest) return err("printer not found (" + cups_error() + ")");

        // CUPS turns away a job without data and keeps it held in the queue until someone
        // cancels it. An empty ticket has nothing for the printer anyway: the queue is known to
        // exist, so report success without making a job.
        if (data.empty()) return {};

        const std::string doc_name(spool_doc_name);
        const int id = cupsCreateJob(http.get(), printer.c_str(), doc_name.c_str(), 0, nullptr);
        if (id <= 0) return err("printer refused the job (" + cups_error() + ")");
        Job job(http, printer, id);

        const http_status_t started = cupsStartDocument(http.get(), printer.c_str(), id,
                                                        doc_name.c_str(), CUPS_FORMAT_RAW, 1);
        if (started != HTTP_STATUS_CONTINUE) {
            return err("printer refused the job (" + http_error(http.get(), started) + ")");
        }
        for (std::size_t offset = 0; offset < data.size();) {
            const std::size_t n = spool_chunk(data.size() - offset);
            const http_status_t wrote = cupsWriteRequestData(
                http.get(), reinterpret_cast<const char*>(data.data() + offset), n);
            if (wrote != HTTP_STATUS_CONTINUE) {
                return err("printer stopped taking the ticket (" + http_error(http.get(), wrote) +
                           ")");
            }
            offset += n;
        }
        if (cupsFinishDocument(http.get(), printer.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE) {
            return err("printer stopped taking the ticket (" + cups_error() + ")");
        }
        job.finished();
        return {};
    }
};

}  // namespace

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

std::unique_ptr<Printers> make_cups_printers() {
    return std::make_unique<CupsPrinters>();
}

}  // namespace kv::gtk
