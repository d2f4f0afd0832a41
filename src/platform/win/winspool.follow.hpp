// The parts of the Windows spooler backend that ask about queues and jobs: whether a queue can
// print now, what a job is doing, and following one until the spooler says what became of it.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "platform/printers.hpp"
#include "platform/win/winspool.printers.hpp"
#include "printing/follow_words.hpp"

namespace kv::win {

// The system's message for `code`, then " (os error N)".
std::string spool_error(DWORD code);

// An open printer, closed on every path.
class SpoolPrinter {
  public:
    explicit SpoolPrinter(const SpoolCalls& calls) : calls_(calls) {}
    SpoolPrinter(const SpoolPrinter&) = delete;
    SpoolPrinter& operator=(const SpoolPrinter&) = delete;
    ~SpoolPrinter();
    // "printer not found (...)" for a name the spooler does not know.
    Status open(const std::string& printer);
    HANDLE get() const { return handle_; }
    DWORD last_error() const { return error_; }

  private:
    const SpoolCalls& calls_;
    HANDLE handle_ = nullptr;
    DWORD error_ = 0;
};

// Fails with the reason when the queue cannot print now: paused, in error, offline, out of paper,
// waiting for the user, not available, or set to work offline.
Status printer_ready(const SpoolCalls& calls, HANDLE printer);

// What the spooler says of a job right now.
struct JobSeen {
    bool answered = false;       // the spooler answered
    bool known = false;          // it has a job of this number
    DWORD status = 0;            // JOB_STATUS_*
    std::string word;            // the job's status text, else its status flags in words
    std::string document;        // the job's name
    std::int64_t submitted = 0;  // seconds since 1970
    std::string error;           // why the spooler could not be asked
    DWORD code = 0;              // its error code
};
JobSeen look_job(const SpoolCalls& calls, HANDLE printer, DWORD id);

// The job changes the spooler tells of one printer, gathered per job. Without them (a spooler
// that does not tell changes, or one that lost some) the follow loop still polls.
class JobChanges {
  public:
    JobChanges(const SpoolCalls& calls, HANDLE printer);
    JobChanges(const JobChanges&) = delete;
    JobChanges& operator=(const JobChanges&) = delete;
    ~JobChanges();
    // Waits up to `ms` for a change, then returns every status told for job `id` since the last
    // call, joined.
    DWORD wait(DWORD id, DWORD ms);
    DWORD take(DWORD id);

  private:
    void drain();
    const SpoolCalls& calls_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::vector<std::pair<DWORD, DWORD>> told_;  // job id, status
};

// Follows `job` until the spooler says it printed, it failed or left, or a bound of `limits`
// passed (the job is then deleted). `later`: the job was sent before (perhaps by an earlier run),
// so it is ours only while its name and submission time still match, and a job that is no longer
// ours is reported as gone and never touched.
Status follow_job(const SpoolCalls& calls, HANDLE printer, JobChanges& changes, const SpoolJob& job,
                  const FollowLimits& limits, bool later);

}  // namespace kv::win
