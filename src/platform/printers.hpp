// The print spooler as the core sees it. These calls block: run them on the runtime's blocking
// pool, never on the UI thread or a runtime worker.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kv {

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

    // spool_raw for a ticket that must come out: fails at once on a queue that is not ready
    // (queue_ready), then follows the job until the spooler reports it printed. A job not done
    // within `limit` is cancelled (no late duplicate) and fails "printer did not print the ticket
    // (...)". Spoolers that cannot follow a job answer as spool_raw does.
    virtual Status spool_raw_printed(const std::string& printer, std::span<const std::uint8_t> data,
                                     std::chrono::milliseconds limit) {
        if (auto ready = queue_ready(printer); !ready) return ready;
        return spool_raw(printer, data);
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
