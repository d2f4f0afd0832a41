// A spooler in the test's own memory, behind the same table of winspool calls the backend uses:
// queues that are paused, offline or out of paper, and jobs that follow a script (printing,
// stalling, deleted by hand, removed with or without a word) one step each time the backend
// waits. It outlives the backends made on it, as the real spooler outlives the program.
#pragma once

#include <windows.h>
#include <winspool.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/winspool.printers.hpp"

namespace kv::test {

// One state of a job after its document ended. `told`: the change the spooler tells when the job
// reaches this step (0: none).
struct JobStep {
    // Bits the job reports as its status at this step, the JOB_STATUS_* values get_job hands back.
    DWORD status = 0;
    // Once a step marks the job gone, get_job and set_job answer ERROR_INVALID_PARAMETER for it,
    // as for an id the spooler never had.
    bool gone = false;
    // Optional status text; null clears the job's word to empty, which get_job then reports as a
    // null pStatus.
    const wchar_t* word = nullptr;
    DWORD told = 0;
};

// A named queue: status and attributes are what get_printer reports, xps sets the driver's XPS
// attribute, and tells_changes decides whether first_change opens a notification handle on it.
struct FakeQueue {
    std::wstring name;
    DWORD status = 0;
    DWORD attributes = 0;
    bool xps = false;
    bool tells_changes = false;
    // Each job started on this queue copies this script at start_doc: printing, then printed, then
    // removed.
    std::vector<JobStep> script{{JOB_STATUS_PRINTING}, {JOB_STATUS_PRINTED}, {0, true}};
};

// A job made either by start_doc, where ended stays false until end_doc, or ready-made by add_job.
struct FakeJob {
    std::wstring queue;
    std::wstring document;
    std::wstring data_type;
    std::int64_t submitted = 0;  // seconds since 1970
    std::string bytes;
    bool ended = false;
    bool gone = false;
    // Index into script; advance stops it at the last entry but still re-enters that entry on
    // every wait, so a last step with `told` queues its notice again each time.
    std::size_t step = 0;
    std::vector<JobStep> script;
    // The status until end_doc enters the first step of the script.
    DWORD status = JOB_STATUS_SPOOLING;
    std::wstring word;
};

// The callbacks are plain WINAPI functions with no context, so they reach the spooler through one
// static pointer: only one spooler is live at a time, the newest one built replaces the pointer,
// and destroying it clears the pointer.
class FakeSpooler {
  public:
    FakeSpooler() { current() = this; }
    ~FakeSpooler() { current() = nullptr; }
    FakeSpooler(const FakeSpooler&) = delete;
    FakeSpooler& operator=(const FakeSpooler&) = delete;

    std::vector<FakeQueue> queues;
    std::map<DWORD, FakeJob> jobs;
    // Id for the next start_doc; add_job does not move it, so ids given to add_job are the test's
    // to keep apart.
    DWORD next_id = 1;
    // start_doc takes this value and adds one, so jobs started one after another are one second
    // apart.
    std::int64_t clock = 1765700000;  // the submission time of the next job
    std::vector<std::string> log;     // every call that changes something, in order
    // A spooler that answers no question about jobs (Wine's: ERROR_INVALID_HANDLE), or one that
    // stopped answering (RPC_S_SERVER_UNAVAILABLE); 0: it answers.
    DWORD get_job_error = 0;
    // The same for set_job: when nonzero, every set_job fails with this code before anything else
    // is checked.
    DWORD set_job_error = 0;
    // Called (outside the spooler's lock) at the first byte written, and at each job question.
    std::function<void()> on_first_write;
    // Both hooks run with the lock released, so they may change the spooler's state or call back
    // into it without deadlocking.
    std::function<void(DWORD id)> on_get_job;

    // A job some program sent earlier, its document ended, in the state `status`.
    FakeJob& add_job(DWORD id, std::wstring queue, std::wstring document, std::int64_t submitted,
                     DWORD status = 0, std::wstring word = {}) {
        // Replaces any job already kept under this id. Its script stays empty, so advance never
        // moves it: it keeps the given status until set_job deletes it.
        FakeJob& job = jobs[id];
        job = FakeJob{};
        job.queue = std::move(queue);
        job.document = std::move(document);
        job.data_type = L"RAW";
        job.submitted = submitted;
        job.ended = true;
        job.status = status;
        job.word = std::move(word);
        return job;
    }

    // Anything the backend left open.
    std::size_t open_handles() const { return printers_.size() + changes_.size(); }

    // Takes the lock so a test's own lines interleave in order with the lines the callbacks add.
    void note(std::string line) {
        std::lock_guard lock(m_);
        log.push_back(std::move(line));
    }
    // Exact match on a whole line; reads the log without the lock, so call it while no callback is
    // running.
    bool logged(const std::string& line) const {
        for (const auto& l : log) {
            if (l == line) return true;
        }
        return false;
    }
    // The first line beginning with `prefix`, or log.size() when none does, so comparing two
    // results checks order: index_of("write") < index_of("end_doc") holds when the first byte came
    // before the document ended.
    std::size_t index_of(const std::string& prefix) const {
        for (std::size_t i = 0; i < log.size(); ++i) {
            if (log[i].rfind(prefix, 0) == 0) return i;
        }
        return log.size();
    }

    // The functions act on whichever spooler is current when they are called, not on the one that
    // made the table.
    win::SpoolCalls calls() const {
        win::SpoolCalls c;
        c.enum_printers = &enum_printers;
        c.open_printer = &open_printer;
        c.close_printer = &close_printer;
        c.get_printer = &get_printer;
        c.get_printer_driver = &get_printer_driver;
        c.start_doc = &start_doc;
        c.start_page = &start_page;
        c.write = &write;
        c.end_page = &end_page;
        c.end_doc = &end_doc;
        c.abort_doc = &abort_doc;
        c.get_job = &get_job;
        c.set_job = &set_job;
        c.first_change = &first_change;
        c.next_change = &next_change;
        c.close_change = &close_change;
        c.free_change = &free_change;
        c.wait = &wait;
        return c;
    }

  private:
    // A function-local static, so the header alone defines the pointer.
    static FakeSpooler*& current() {
        static FakeSpooler* spooler = nullptr;
        return spooler;
    }
    // Every callback needs a live spooler behind this pointer.
    static FakeSpooler& s() { return *current(); }

    FakeQueue* queue(const std::wstring& name) {
        for (auto& q : queues) {
            if (q.name == name) return &q;
        }
        return nullptr;
    }
    // Handles from first_change are not in printers_, so passing one here gives null.
    FakeQueue* queue_of(HANDLE h) {
        auto it = printers_.find(reinterpret_cast<std::uintptr_t>(h));
        return it == printers_.end() ? nullptr : queue(it->second);
    }
    // Casts each wide character to char, so only ASCII text comes out unchanged.
    std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

    // Time passes: every ended job takes its next step, and queues that tell changes tell them.
    void advance() {
        // Jobs still being written, gone, or with no script (add_job's) are left as they are.
        for (auto& [id, job] : jobs) {
            if (!job.ended || job.gone || job.script.empty()) continue;
            if (job.step + 1 < job.script.size()) ++job.step;
            enter(id, job);
        }
    }
    // Applies the job's current step. A `told` change is queued on every change handle open on the
    // job's queue, each handle getting its own copy; gone, once set, is never cleared.
    void enter(DWORD id, FakeJob& job) {
        const JobStep& step = job.script[job.step];
        job.status = step.status;
        job.word = step.word ? step.word : L"";
        if (step.gone) job.gone = true;
        if (step.told) {
            for (auto& [handle, change] : changes_) {
                if (change.queue == job.queue) change.pending.emplace_back(id, step.told);
            }
        }
    }

    // Lists no printers at all: queues are reached only by name through open_printer.
    static BOOL WINAPI enum_printers(DWORD, LPWSTR, DWORD, LPBYTE, DWORD, LPDWORD needed,
                                     LPDWORD count) {
        *needed = 0;
        *count = 0;
        return TRUE;
    }
    static BOOL WINAPI open_printer(LPWSTR name, LPHANDLE h, LPPRINTER_DEFAULTSW) {
        std::lock_guard lock(s().m_);
        if (!s().queue(name)) {
            SetLastError(ERROR_INVALID_PRINTER_NAME);
            return FALSE;
        }
        // One counter feeds both printer and change handles, so keys in printers_ and changes_
        // never collide.
        const auto key = s().next_handle_++;
        s().printers_[key] = name;
        *h = reinterpret_cast<HANDLE>(key);
        return TRUE;
    }
    static BOOL WINAPI close_printer(HANDLE h) {
        std::lock_guard lock(s().m_);
        s().printers_.erase(reinterpret_cast<std::uintptr_t>(h));
        return TRUE;
    }
    // Sets needed before checking the buffer, so a first call with a null buffer learns the size
    // and a second call fills it; only Status and Attributes are set, every pointer stays null.
    static BOOL WINAPI get_printer(HANDLE h, DWORD level, LPBYTE buffer, DWORD size,
                                   LPDWORD needed) {
        std::lock_guard lock(s().m_);
        FakeQueue* q = s().queue_of(h);
        if (!q || level != 2) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        *needed = sizeof(PRINTER_INFO_2W);
        if (size < *needed || !buffer) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        auto* info = reinterpret_cast<PRINTER_INFO_2W*>(buffer);
        std::memset(info, 0, sizeof *info);
        info->Status = q->status;
        info->Attributes = q->attributes;
        return TRUE;
    }
    // Only level 8 is served; an unknown handle also answers ERROR_INVALID_LEVEL.
    static BOOL WINAPI get_printer_driver(HANDLE h, LPWSTR, DWORD level, LPBYTE buffer, DWORD size,
                                          LPDWORD needed) {
        std::lock_guard lock(s().m_);
        FakeQueue* q = s().queue_of(h);
        if (!q || level != 8) {
            SetLastError(ERROR_INVALID_LEVEL);
            return FALSE;
        }
        *needed = sizeof(DRIVER_INFO_8W);
        if (size < *needed || !buffer) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        auto* info = reinterpret_cast<DRIVER_INFO_8W*>(buffer);
        std::memset(info, 0, sizeof *info);
        info->dwPrinterDriverAttributes = q->xps ? win::printer_driver_xps : 0;
        return TRUE;
    }
    // Reads the document info as DOC_INFO_1W whatever level is passed. The new id replaces the
    // handle's entry in doc_, so writes that follow go to the newest job on that handle.
    static DWORD WINAPI start_doc(HANDLE h, DWORD, LPBYTE data) {
        std::lock_guard lock(s().m_);
        FakeQueue* q = s().queue_of(h);
        if (!q) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        const auto* info = reinterpret_cast<const DOC_INFO_1W*>(data);
        const DWORD id = s().next_id++;
        FakeJob& job = s().jobs[id];
        job.queue = q->name;
        job.document = info->pDocName ? info->pDocName : L"";
        job.data_type = info->pDatatype ? info->pDatatype : L"";
        job.submitted = s().clock++;
        job.script = q->script;
        s().log.push_back("start_doc " + std::to_string(id) + " " + s().narrow(job.data_type));
        s().doc_[reinterpret_cast<std::uintptr_t>(h)] = id;
        return id;
    }
    static BOOL WINAPI start_page(HANDLE) { return TRUE; }
    static BOOL WINAPI end_page(HANDLE) { return TRUE; }
    // The first write is the one that finds the job's bytes empty; after a zero-byte write the
    // bytes stay empty, so the next write counts as the first again.
    static BOOL WINAPI write(HANDLE h, LPVOID data, DWORD n, LPDWORD written) {
        std::function<void()> first;
        {
            std::lock_guard lock(s().m_);
            FakeJob& job = s().jobs[s().doc_[reinterpret_cast<std::uintptr_t>(h)]];
            if (job.bytes.empty()) {
                s().log.push_back("write");
                first = s().on_first_write;
            }
            job.bytes.append(static_cast<const char*>(data), n);
        }
        if (first) first();
        *written = n;
        return TRUE;
    }
    // Enters the first step at once, so right after end_doc the job reports script[0] (printing,
    // by default) and that step's `told` is already queued.
    static BOOL WINAPI end_doc(HANDLE h) {
        std::lock_guard lock(s().m_);
        const DWORD id = s().doc_[reinterpret_cast<std::uintptr_t>(h)];
        FakeJob& job = s().jobs[id];
        job.ended = true;
        if (!job.script.empty()) s().enter(id, job);
        s().log.push_back("end_doc " + std::to_string(id));
        return TRUE;
    }
    // Marks the job gone without ending it and without entering any step.
    static BOOL WINAPI abort_doc(HANDLE h) {
        std::lock_guard lock(s().m_);
        const DWORD id = s().doc_[reinterpret_cast<std::uintptr_t>(h)];
        s().jobs[id].gone = true;
        s().log.push_back("abort " + std::to_string(id));
        return TRUE;
    }
    // The hook runs before the lock, and get_job_error wins over every other check. The answer is
    // JOB_INFO_1W with its strings packed after it.
    static BOOL WINAPI get_job(HANDLE h, DWORD id, DWORD level, LPBYTE buffer, DWORD size,
                               LPDWORD needed) {
        if (s().on_get_job) s().on_get_job(id);
        std::lock_guard lock(s().m_);
        if (s().get_job_error) {
            SetLastError(s().get_job_error);
            return FALSE;
        }
        FakeQueue* q = s().queue_of(h);
        auto it = s().jobs.find(id);
        if (!q || level != 1 || it == s().jobs.end() || it->second.gone ||
            it->second.queue != q->name) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const FakeJob& job = it->second;
        // A slot is counted for the word even when it is empty. Example: document "a" and queue
        // "Q" with no word take 2 + 1 + 2 = 5 characters after the struct.
        const std::size_t text =
            (job.document.size() + 1 + job.word.size() + 1 + job.queue.size() + 1) *
            sizeof(wchar_t);
        *needed = static_cast<DWORD>(sizeof(JOB_INFO_1W) + text);
        if (size < *needed || !buffer) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        auto* info = reinterpret_cast<JOB_INFO_1W*>(buffer);
        std::memset(info, 0, sizeof *info);
        auto* out = reinterpret_cast<wchar_t*>(buffer + sizeof(JOB_INFO_1W));
        // Copies the string with its terminator and returns where it starts, for the struct's
        // pointer.
        auto put = [&](const std::wstring& w) {
            wchar_t* at = out;
            std::memcpy(out, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
            out += w.size() + 1;
            return at;
        };
        info->JobId = id;
        info->pDocument = put(job.document);
        info->pStatus = job.word.empty() ? nullptr : put(job.word);
        info->pPrinterName = put(job.queue);
        info->Status = job.status;
        // Submitted: the job's own time, as the spooler keeps it (UTC).
        const std::uint64_t ticks =
            static_cast<std::uint64_t>(job.submitted) * 10000000ULL + 116444736000000000ULL;
        // The offset is the number of 100-nanosecond units from 1601 to 1970, so `submitted` 0
        // comes out as 1970-01-01 00:00:00; the 64-bit count is split into its low and high
        // halves.
        FILETIME f{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
        FileTimeToSystemTime(&f, &info->Submitted);
        return TRUE;
    }
    // Only JOB_CONTROL_DELETE is accepted, and unlike get_job it does not check that the job
    // belongs to this handle's queue.
    static BOOL WINAPI set_job(HANDLE h, DWORD id, DWORD, LPBYTE, DWORD command) {
        std::lock_guard lock(s().m_);
        if (s().set_job_error) {
            SetLastError(s().set_job_error);
            return FALSE;
        }
        auto it = s().jobs.find(id);
        FakeQueue* q = s().queue_of(h);
        if (!q || it == s().jobs.end() || it->second.gone || command != JOB_CONTROL_DELETE) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        it->second.gone = true;
        s().log.push_back("delete " + std::to_string(id));
        return TRUE;
    }
    // Filters and options are ignored: every change handle reports only job status changes.
    static HANDLE WINAPI first_change(HANDLE h, DWORD, DWORD, LPVOID) {
        std::lock_guard lock(s().m_);
        FakeQueue* q = s().queue_of(h);
        if (!q || !q->tells_changes) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return INVALID_HANDLE_VALUE;
        }
        const auto key = s().next_handle_++;
        s().changes_[key].queue = q->name;
        return reinterpret_cast<HANDLE>(key);
    }
    // PRINTER_NOTIFY_INFO already holds one aData entry, so the allocation has a spare slot. It is
    // made with calloc, so the caller hands it to free_change, whose std::free matches it; pending
    // is drained, and a call with nothing pending still succeeds with Count 0.
    static BOOL WINAPI next_change(HANDLE h, PDWORD change, LPVOID, LPVOID* data) {
        std::lock_guard lock(s().m_);
        auto it = s().changes_.find(reinterpret_cast<std::uintptr_t>(h));
        if (it == s().changes_.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        auto& pending = it->second.pending;
        const std::size_t size =
            sizeof(PRINTER_NOTIFY_INFO) + pending.size() * sizeof(PRINTER_NOTIFY_INFO_DATA);
        auto* info = static_cast<PRINTER_NOTIFY_INFO*>(std::calloc(1, size));
        info->Version = 2;
        info->Count = static_cast<DWORD>(pending.size());
        for (std::size_t i = 0; i < pending.size(); ++i) {
            PRINTER_NOTIFY_INFO_DATA& d = info->aData[i];
            d.Type = JOB_NOTIFY_TYPE;
            d.Field = JOB_NOTIFY_FIELD_STATUS;
            d.Id = pending[i].first;
            d.NotifyData.adwData[0] = pending[i].second;
        }
        pending.clear();
        *change = PRINTER_CHANGE_SET_JOB;
        *data = info;
        return TRUE;
    }
    static BOOL WINAPI close_change(HANDLE h) {
        std::lock_guard lock(s().m_);
        s().changes_.erase(reinterpret_cast<std::uintptr_t>(h));
        return TRUE;
    }
    static BOOL WINAPI free_change(PPRINTER_NOTIFY_INFO info) {
        std::free(info);
        return TRUE;
    }
    // Each call first moves every job one step, then signals only when this change handle has
    // notices pending; a printer handle or an unknown handle never signals.
    static DWORD WINAPI wait(HANDLE h, DWORD ms) {
        {
            std::lock_guard lock(s().m_);
            s().advance();
            auto it = s().changes_.find(reinterpret_cast<std::uintptr_t>(h));
            if (it != s().changes_.end() && !it->second.pending.empty()) return WAIT_OBJECT_0;
        }
        // A little time passes, so that the backend's bounds (a few hundred milliseconds in these
        // tests) are reached in a few dozen steps.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<DWORD>(ms, 5)));
        return WAIT_TIMEOUT;
    }

    // Pending notices as (job id, told value), in the order the steps were entered.
    struct Change {
        std::wstring queue;
        std::vector<std::pair<DWORD, DWORD>> pending;
    };
    // Guards the callbacks' work; the public fields a test sets are read without it.
    std::mutex m_;
    std::uintptr_t next_handle_ = 0x1000;
    std::map<std::uintptr_t, std::wstring> printers_;
    // The job id of each printer handle's latest document; a handle that never started one maps to
    // id 0.
    std::map<std::uintptr_t, DWORD> doc_;
    std::map<std::uintptr_t, Change> changes_;
};

}  // namespace kv::test
