// The print spooler as the core sees it. These calls block: run them on the runtime's blocking
// pool, never on the UI thread or a runtime worker.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kv {

// How long a ticket may take once it is the spooler's. A job whose bytes cannot have left yet
// (queued, or its printer not yet connected) is cancelled after `waiting`, so that it cannot come
// out later as a duplicate of a ticket printed again by hand. A job whose bytes may be on their
// way is given `sending`: then it too is cancelled, for the same reason, and reported failed in
// words that say part of it may have printed.
struct FollowLimits {
    std::chrono::milliseconds waiting{30000};
    std::chrono::milliseconds sending{120000};
};

// What makes a spooler job ours. Its number alone does not: a print service that lost its state
// (a power cut, a wiped history) hands the same numbers out again, to other programs' jobs.
struct SpoolJob {
    int id = 0;
    std::string uuid;          // the spooler's own unique name for the job; empty where it has none
    std::string printer;       // the queue it was sent to
    std::string name;          // the job's name as sent
    std::int64_t created = 0;  // when the spooler made it, seconds since 1970; 0 when not told
    friend bool operator==(const SpoolJob&, const SpoolJob&) = default;
};

// What a job that is not ours any more (or that the spooler no longer knows) is reported as: it
// is never taken for printed, and never cancelled.
inline constexpr std::string_view spool_job_gone = "the print service no longer has the ticket";

// Told the job that carries a ticket, as soon as the spooler has made it and before any of its
// bytes are sent. Runs on the thread that sends the job.
using SpoolJobStarted = std::function<void(const SpoolJob& job)>;

class Printers {
  public:
    virtual ~Printers() = default;

    // Every printer name the spooler knows, sorted by lower-case form (stable; duplicates kept).
    // Any spooler failure gives the empty list.
    virtual std::vector<std::string> list_installed_printers() = 0;

    // One raw job named "Kelvora ticket" holding exactly `data`. Fails with "printer not found
    // (...)", "printer refused the job (...)" or "printer stopped taking the ticket (...)"; a job
    // that fails part-way is cancelled, never left half-written in the queue.
    virtual Status spool_raw(const std::string& printer, std::span<const std::uint8_t> data) = 0;

    // Whether the queue prints jobs now. A stopped queue still takes jobs and holds them, so a
    // ticket sent there would look printed while nothing comes out: such a queue, and one that
    // refuses jobs, fails with its reason. Spoolers that cannot tell answer success.
    virtual Status queue_ready(const std::string& printer) { return {}; }

    // The installed printers as list_installed_printers gives them, or why the spooler could not
    // be asked (an empty list is then no answer at all).
    virtual Result<std::vector<std::string>> installed_printers() {
        return list_installed_printers();
    }

    // spool_raw for a ticket that must come out: fails at once on a queue that is not ready
    // (queue_ready), tells `started` the spooler's id of the job before any byte of it goes out,
    // then follows the job (FollowLimits) until the spooler reports it printed. Spoolers that
    // cannot follow a job answer as spool_raw does.
    virtual Status spool_raw_printed(const std::string& printer, std::span<const std::uint8_t> data,
                                     const FollowLimits& limits,
                                     const SpoolJobStarted& started = {}) {
        (void)limits;
        (void)started;
        if (auto ready = queue_ready(printer); !ready) return ready;
        return spool_raw(printer, data);
    }

    // What became of `job`, sent earlier, perhaps by an earlier run of this program: followed as
    // spool_raw_printed follows its own jobs, and only while the spooler's job of that number is
    // still this one. Fails when the spooler does not know the job any more, or cannot follow
    // jobs at all.
    virtual Status job_printed(const SpoolJob& job, const FollowLimits& limits) {
        (void)job;
        (void)limits;
        return err("the print service cannot tell what became of the ticket");
    }
};

// The spooler takes a stream in pieces of at most this many bytes.
inline constexpr std::size_t spool_chunk_max = 65536;

// The size of the next piece of a stream with `remaining` bytes left.
inline std::size_t spool_chunk(std::size_t remaining) {
    return std::min(remaining, spool_chunk_max);
}

inline constexpr std::string_view spool_doc_name = "Kelvora ticket";

}  // namespace kv
