#include "platform/win/winspool.follow.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/win/win.text.hpp"

namespace kv::win {

namespace {

struct Flag {
    DWORD bit;
    const char* word;
};

// What keeps a queue from printing, in the words the print log shows.
constexpr Flag queue_stops[] = {
    {PRINTER_STATUS_PAUSED, "paused"},
    {PRINTER_STATUS_OFFLINE, "offline"},
    {PRINTER_STATUS_ERROR, "in error"},
    {PRINTER_STATUS_PAPER_OUT, "out of paper"},
    {PRINTER_STATUS_PAPER_JAM, "paper jam"},
    {PRINTER_STATUS_PAPER_PROBLEM, "paper problem"},
    {PRINTER_STATUS_DOOR_OPEN, "door open"},
    {PRINTER_STATUS_NOT_AVAILABLE, "not available"},
    {PRINTER_STATUS_USER_INTERVENTION, "needs attention at the printer"},
};

// What a job's own flags say of its printer.
constexpr Flag job_problems[] = {
    {JOB_STATUS_ERROR, "in error"},
    {JOB_STATUS_OFFLINE, "offline"},
    {JOB_STATUS_PAPEROUT, "out of paper"},
    {JOB_STATUS_USER_INTERVENTION, "needs attention at the printer"},
};
constexpr DWORD job_problem_bits =
    JOB_STATUS_ERROR | JOB_STATUS_OFFLINE | JOB_STATUS_PAPEROUT | JOB_STATUS_USER_INTERVENTION;

template <std::size_t N>
std::string words_of(DWORD bits, const Flag (&flags)[N]) {
    std::string out;
    for (const Flag& f : flags) {
        if (!(bits & f.bit)) continue;
        if (!out.empty()) out += ", ";
        out += f.word;
    }
    return out;
}

std::string text_of(const wchar_t* text) {
    return text ? to_utf8(text).value_or("") : std::string();
}

// Seconds since 1970 of a spooler time (UTC).
std::int64_t unix_seconds(const SYSTEMTIME& t) {
    FILETIME f{};
    if (!SystemTimeToFileTime(&t, &f)) return 0;
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
    constexpr std::uint64_t ticks_1970 = 116444736000000000ULL;
    if (ticks < ticks_1970) return 0;
    return static_cast<std::int64_t>((ticks - ticks_1970) / 10000000ULL);
}

// The queue's own state and the words for it.
struct QueueSeen {
    bool ok = false;
    DWORD status = 0;
    DWORD attributes = 0;
    std::string error;
};

QueueSeen look_queue(const SpoolCalls& calls, HANDLE printer) {
    QueueSeen q;
    DWORD needed = 0;
    calls.get_printer(printer, 2, nullptr, 0, &needed);
    if (needed == 0) {
        q.error = spool_error(GetLastError());
        return q;
    }
    std::vector<BYTE> buffer(needed);
    if (!calls.get_printer(printer, 2, buffer.data(), needed, &needed)) {
        q.error = spool_error(GetLastError());
        return q;
    }
    const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
    q.ok = true;
    q.status = info->Status;
    q.attributes = info->Attributes;
    return q;
}

std::string queue_words(const QueueSeen& q) {
    std::string out = words_of(q.status, queue_stops);
    if (q.attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE) {
        out += (out.empty() ? "" : ", ") + std::string("set to use the printer offline");
    }
    return out;
}

bool delete_job(const SpoolCalls& calls, HANDLE printer, DWORD id) {
    return calls.set_job(printer, id, 0, nullptr, JOB_CONTROL_DELETE) != FALSE;
}

}  // namespace

std::string spool_error(DWORD code) {
    return os_error_text(static_cast<int>(code));
}

SpoolPrinter::~SpoolPrinter() {
    if (handle_) calls_.close_printer(handle_);
}

Status SpoolPrinter::open(const std::string& printer) {
    auto name = to_wide(printer);
    if (!name) {
        error_ = ERROR_INVALID_PRINTER_NAME;
        return err("printer not found (" + spool_error(ERROR_NO_UNICODE_TRANSLATION) + ")");
    }
    if (!calls_.open_printer(name->data(), &handle_, nullptr) || !handle_) {
        error_ = GetLastError();
        handle_ = nullptr;
        return err("printer not found (" + spool_error(error_) + ")");
    }
    return {};
}

Status printer_ready(const SpoolCalls& calls, HANDLE printer) {
    const QueueSeen q = look_queue(calls, printer);
    if (!q.ok) return err("printer not found (" + q.error + ")");
    if (q.status & PRINTER_STATUS_PENDING_DELETION) {
        return err(follow_words::printer_not_taking_jobs("being removed"));
    }
    if (const std::string words = queue_words(q); !words.empty()) {
        return err(follow_words::printer_stopped(words));
    }
    return {};
}

JobSeen look_job(const SpoolCalls& calls, HANDLE printer, DWORD id) {
    JobSeen j;
    DWORD needed = 0;
    std::vector<BYTE> buffer;
    if (!calls.get_job(printer, id, 1, nullptr, 0, &needed)) {
        const DWORD code = GetLastError();
        if (code != ERROR_INSUFFICIENT_BUFFER || needed == 0) {
            // The spooler's answer for a number it has no job of.
            if (code == ERROR_INVALID_PARAMETER) {
                j.answered = true;
                return j;
            }
            j.error = spool_error(code);
            j.code = code;
            return j;
        }
    }
    buffer.resize(std::max<DWORD>(needed, sizeof(JOB_INFO_1W)));
    if (!calls.get_job(printer, id, 1, buffer.data(), static_cast<DWORD>(buffer.size()), &needed)) {
        const DWORD code = GetLastError();
        if (code == ERROR_INVALID_PARAMETER) {
            j.answered = true;
            return j;
        }
        j.error = spool_error(code);
        j.code = code;
        return j;
    }
    const auto* info = reinterpret_cast<const JOB_INFO_1W*>(buffer.data());
    j.answered = true;
    j.known = true;
    j.status = info->Status;
    j.word = text_of(info->pStatus);
    if (j.word.empty()) j.word = words_of(j.status, job_problems);
    j.document = text_of(info->pDocument);
    j.submitted = unix_seconds(info->Submitted);
    return j;
}

JobChanges::JobChanges(const SpoolCalls& calls, HANDLE printer) : calls_(calls) {
    WORD fields[] = {JOB_NOTIFY_FIELD_STATUS};
    PRINTER_NOTIFY_OPTIONS_TYPE type{JOB_NOTIFY_TYPE, 0, 0, 0, 1, fields};
    PRINTER_NOTIFY_OPTIONS options{2, 0, 1, &type};
    handle_ = calls_.first_change(printer, PRINTER_CHANGE_JOB, 0, &options);
    if (!handle_) handle_ = INVALID_HANDLE_VALUE;
}

JobChanges::~JobChanges() {
    if (handle_ != INVALID_HANDLE_VALUE) calls_.close_change(handle_);
}

void JobChanges::drain() {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    DWORD change = 0;
    void* data = nullptr;
    if (!calls_.next_change(handle_, &change, nullptr, &data)) {
        // A handle that stopped working is no help any more: polling goes on alone.
        calls_.close_change(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        return;
    }
    auto* info = static_cast<PRINTER_NOTIFY_INFO*>(data);
    if (!info) return;
    for (DWORD i = 0; i < info->Count; ++i) {
        const PRINTER_NOTIFY_INFO_DATA& d = info->aData[i];
        if (d.Type == JOB_NOTIFY_TYPE && d.Field == JOB_NOTIFY_FIELD_STATUS) {
            told_.emplace_back(d.Id, d.NotifyData.adwData[0]);
        }
    }
    calls_.free_change(info);
}

DWORD JobChanges::wait(DWORD id, DWORD ms) {
    if (calls_.wait(handle_, ms) == WAIT_OBJECT_0) drain();
    return take(id);
}

DWORD JobChanges::take(DWORD id) {
    // One job is followed per change handle: what was told of the printer's other jobs is of no
    // use, and must not pile up on a busy printer.
    DWORD status = 0;
    for (const auto& [job, told] : told_) {
        if (job == id) status |= told;
    }
    told_.clear();
    return status;
}

Status follow_job(const SpoolCalls& calls, HANDLE printer, JobChanges& changes, const SpoolJob& job,
                  const FollowLimits& limits, bool later) {
    namespace words = follow_words;
    using namespace std::chrono;
    const auto start = steady_clock::now();
    const auto id = static_cast<DWORD>(job.id);
    bool sending = false;  // the port has taken bytes of it: some may be on their way
    std::string last;      // the latest word on the job
    DWORD told = changes.take(id);
    bool answered_once = false;
    for (;;) {
        const JobSeen j = look_job(calls, printer, id);
        answered_once = answered_once || j.answered;
        if (!answered_once && j.code == ERROR_INVALID_HANDLE) {
            // The handle just took the job, so it is good: this spooler answers no question about
            // jobs (Wine's does not). The ticket is its; what became of it cannot be known here.
            return err(words::cannot_tell(j.error));
        }
        if (later && j.known &&
            (j.document != job.name || (job.created != 0 && j.submitted != job.created))) {
            // The number was handed out again (the spooler lost its jobs, or went round): that
            // job belongs to someone else.
            return err(words::gone("its number now belongs to another job"));
        }
        const DWORD status = told | (j.known ? j.status : 0);
        told = 0;
        if (status & JOB_STATUS_PRINTED) return {};
        if (!j.word.empty() && !(j.status & (JOB_STATUS_SPOOLING))) last = j.word;
        if (status & (JOB_STATUS_DELETING | JOB_STATUS_DELETED)) {
            return err(words::cancelled(last.empty() ? "deleted" : last));
        }
        if (j.answered && !j.known) {
            // Gone without a word: the spooler may have printed it and dropped it at once, or
            // dropped it unprinted. Not "did not print".
            if (later) {
                return err(words::gone("it left the queue without a word on whether it printed"));
            }
            return err(words::left_without_word(last));
        }
        if (j.known) {
            if ((status & (JOB_STATUS_PRINTING | JOB_STATUS_COMPLETE)) &&
                !(status & job_problem_bits)) {
                sending = true;
            }
            if (status & JOB_STATUS_BLOCKED_DEVQ) {
                (void)delete_job(calls, printer, id);
                return err(words::gave_up(last.empty() ? "the driver cannot print it" : last));
            }
            if (status & JOB_STATUS_PAUSED) {
                // A paused job waits for a person, and would print late.
                (void)delete_job(calls, printer, id);
                if (sending) return err(words::stopped_part_way(last.empty() ? "paused" : last));
                return err(words::holding(last.empty() ? "paused" : last));
            }
        }
        const auto waited = duration_cast<milliseconds>(steady_clock::now() - start);
        // A job asked about later is deleted only while it was just seen to be ours.
        const bool may_delete = !later || j.known;
        if (!sending && waited >= limits.waiting) {
            const bool deleted = may_delete && delete_job(calls, printer, id);
            if (!j.answered) {
                // "Did not print" only for a job that is known to be gone from the queue.
                if (!deleted) return err(words::cannot_tell(j.error));
                return err(words::not_printed_no_answer(j.error));
            }
            if (last.empty()) {
                if (const QueueSeen q = look_queue(calls, printer); q.ok) last = queue_words(q);
            }
            return err(words::not_printed(last));
        }
        if (sending && waited >= limits.sending) {
            if (may_delete) (void)delete_job(calls, printer, id);
            return err(words::not_confirmed(waited, last));
        }
        // Most tickets are done within a few tens of milliseconds: look often at first. A change
        // the spooler tells ends the wait at once.
        const DWORD pause = waited < seconds(1) ? 10 : 100;
        told = changes.wait(id, pause);
    }
}

}  // namespace kv::win
