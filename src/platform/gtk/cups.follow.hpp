// Following one job at CUPS until the scheduler says what became of it, on a connection of the
// caller's. A job is acted on only while it is still ours: the scheduler hands its numbers out
// again after it lost its state, so a number alone may name another program's job. Blocks: never
// on the UI thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <cups/cups.h>

#include "platform/printers.hpp"

namespace kv::gtk {

struct HttpClose {
    void operator()(http_t* h) const { httpClose(h); }
};
using HttpPtr = std::unique_ptr<http_t, HttpClose>;

struct IppFree {
    void operator()(ipp_t* p) const { ippDelete(p); }
};
using IppPtr = std::unique_ptr<ipp_t, IppFree>;

// The values of attribute `name` in `response`, joined by ", " ("none" and empty ones left out).
std::string ipp_text(ipp_t* response, const char* name);

// CUPS keeps its last error per thread; this is the text of the call that just failed.
std::string cups_error();

// A connection of our own to the scheduler, failing any request that hears nothing for
// `limit_s`; null with `error` set when it cannot be made.
HttpPtr connect_cups(std::string& error, double limit_s);

// What the scheduler knows of job `id` right after making it: its unique name and creation time
// besides the number, queue and name. Only what it told is filled in.
SpoolJob describe_new_job(http_t* http, int id, const std::string& printer,
                          const std::string& name);

// The scheduler's word on how jobs of one queue end, heard as it happens: taken before a job's
// document goes, it still knows the end of a job that the scheduler forgets the moment it ends
// (a scheduler that keeps no job history). Without it (the scheduler refused), such an end is
// "not confirmed". Given up when dropped.
class JobEnds {
  public:
    JobEnds() = default;
    // Asks for the word on the ends of `printer`'s jobs for `lease` (the longest the caller will
    // listen), over a connection of its own: the job's may break off mid-request.
    JobEnds(const std::string& printer, std::chrono::seconds lease, double question_limit_s);
    JobEnds(JobEnds&& other) noexcept;
    JobEnds& operator=(JobEnds&& other) noexcept;
    JobEnds(const JobEnds&) = delete;
    JobEnds& operator=(const JobEnds&) = delete;
    ~JobEnds();

    struct End {
        int state = 0;        // ipp_jstate_t: completed, cancelled or aborted
        int impressions = 0;  // how far the backend got
    };
    // How `job` ended, when the scheduler said so.
    std::optional<End> end_of(const SpoolJob& job) const;

  private:
    HttpPtr http_;
    int id_ = 0;
};

// How long a follow listens at most.
std::chrono::seconds follow_lease(const FollowLimits& limits);

// Follows `job` (see FollowLimits) until the scheduler says what became of it. A job of that
// number that is not ours fails with spool_job_gone and is never cancelled; a job cancelled here
// is checked to be ours first.
Status follow_job(http_t* http, const SpoolJob& job, const FollowLimits& limits,
                  const JobEnds& ends, double question_limit_s);

// Cancels `job` if the scheduler's job of that number is still ours and not finished, over a
// fresh connection (the caller's may be stuck mid-request). False when it was not cancelled.
bool cancel_if_ours(const SpoolJob& job, double question_limit_s);

}  // namespace kv::gtk
