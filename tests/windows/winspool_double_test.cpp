// The Windows spooler backend against a spooler double (spool_double.hpp): what it makes of
// queues that cannot print, of jobs that print, stall, are deleted by hand or vanish, and of a
// job it was following when the program died, asked about again after a restart. Wine's own
// spooler reports none of these states.
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kot/journal.hpp"
#include "platform/win/winspool.printers.hpp"
#include "support/temp_dir.hpp"
#include "windows/spool_double.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::FakeQueue;
using test::FakeSpooler;
using test::JobStep;

using Bytes = std::vector<std::uint8_t>;

// Short bounds: the double's steps take a few milliseconds each.
constexpr FollowLimits quick{200ms, 400ms};

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
}

TEST(WinspoolDouble, AQueueThatCannotPrintIsRefusedBeforeAnyJobIsMade) {
    struct Case {
        DWORD status;
        DWORD attributes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {PRINTER_STATUS_PAUSED, 0, "printer is stopped (paused)"},
        {PRINTER_STATUS_OFFLINE, 0, "printer is stopped (offline)"},
        {PRINTER_STATUS_ERROR, 0, "printer is stopped (in error)"},
        {PRINTER_STATUS_PAPER_OUT, 0, "printer is stopped (out of paper)"},
        {PRINTER_STATUS_USER_INTERVENTION, 0,
         "printer is stopped (needs attention at the printer)"},
        {PRINTER_STATUS_NOT_AVAILABLE, 0, "printer is stopped (not available)"},
        {0, PRINTER_ATTRIBUTE_WORK_OFFLINE, "printer is stopped (set to use the printer offline)"},
        {PRINTER_STATUS_PAUSED | PRINTER_STATUS_PAPER_OUT, 0,
         "printer is stopped (paused, out of paper)"},
        {PRINTER_STATUS_PENDING_DELETION, 0, "printer is not taking jobs (being removed)"},
        {0, 0, ""},
    };
    for (const Case& c : cases) {
        FakeSpooler spooler;
        spooler.queues.push_back(FakeQueue{L"kitchen", c.status, c.attributes});
        auto printers = win::make_winspool_printers(spooler.calls());
        const Status ready = printers->queue_ready("kitchen");
        bool started = false;
        const Status printed = printers->spool_raw_printed(
            "kitchen", Bytes{0x1b, 0x40}, quick, [&](const SpoolJob&) { started = true; });
        if (c.error.empty()) {
            EXPECT_TRUE(ready.ok()) << ready.error();
            EXPECT_TRUE(printed.ok()) << printed.error();
            continue;
        }
        ASSERT_FALSE(ready.ok()) << c.error;
        EXPECT_EQ(ready.error(), c.error);
        ASSERT_FALSE(printed.ok()) << c.error;
        EXPECT_EQ(printed.error(), c.error);
        EXPECT_FALSE(started) << c.error;
        EXPECT_EQ(spooler.index_of("start_doc"), spooler.log.size()) << c.error;
        EXPECT_EQ(spooler.open_handles(), 0u);
    }
    FakeSpooler spooler;
    auto printers = win::make_winspool_printers(spooler.calls());
    const Status missing = printers->queue_ready("nowhere");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(starts_with(missing.error(), "printer not found (")) << missing.error();
}

TEST(WinspoolDouble, AJobIsFollowedUntilTheSpoolerSaysWhatBecameOfIt) {
    struct Case {
        const char* what;
        std::vector<JobStep> script;
        bool tells_changes;
        std::string error;  // empty: printed; else what the error starts with
        bool deleted;       // we removed the job from the queue
        std::string also;   // more of the error's text
    };
    const DWORD problem = JOB_STATUS_ERROR | JOB_STATUS_OFFLINE;
    const std::vector<Case> cases = {
        {"prints", {{JOB_STATUS_PRINTING}, {JOB_STATUS_PRINTED}, {0, true}}, false, "", false, ""},
        {"prints after a wait in the queue",
         {{0},
          {0},
          {0},
          {JOB_STATUS_PRINTING},
          {JOB_STATUS_PRINTING | JOB_STATUS_COMPLETE},
          {JOB_STATUS_PRINTED},
          {0, true}},
         false,
         "",
         false,
         ""},
        {"printed and dropped between two looks, told as a change",
         {{JOB_STATUS_PRINTING}, {0, true, nullptr, JOB_STATUS_PRINTED}},
         true,
         "",
         false,
         ""},
        {"an unplugged printer: never sent",
         {{problem, false, L"Printer offline"}},
         false,
         "printer did not print the ticket (Printer offline)",
         true,
         ""},
        {"a queue that never starts it",
         {{0}},
         false,
         "printer did not print the ticket (no word from the printer)",
         true,
         ""},
        {"stalls while printing",
         {{JOB_STATUS_PRINTING}},
         false,
         "printer took the ticket but did not finish it within ",
         true,
         "; it was stopped so that it cannot print later, and part of it may have printed (no word "
         "from the printer)"},
        {"runs out of paper part-way",
         {{JOB_STATUS_PRINTING},
          {JOB_STATUS_PRINTING | JOB_STATUS_PAPEROUT, false, L"Out of paper"}},
         false,
         "printer took the ticket but did not finish it within ",
         true,
         "part of it may have printed (Out of paper)"},
        {"deleted by the user",
         {{0}, {JOB_STATUS_DELETING}, {0, true}},
         false,
         "the ticket was cancelled at the print service (deleted)",
         false,
         ""},
        {"vanishes without a word",
         {{JOB_STATUS_PRINTING}, {0, true}},
         false,
         "the print service no longer has the ticket; it left the queue, and whether it printed is "
         "not confirmed",
         false,
         ""},
        {"paused in the queue",
         {{JOB_STATUS_PAUSED}},
         false,
         "printer is holding the ticket (paused)",
         true,
         ""},
        {"the driver cannot print it",
         {{JOB_STATUS_BLOCKED_DEVQ}},
         false,
         "the print service gave up on the ticket",
         true,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSpooler spooler;
        FakeQueue q{L"kitchen"};
        q.script = c.script;
        q.tells_changes = c.tells_changes;
        spooler.queues.push_back(q);
        auto printers = win::make_winspool_printers(spooler.calls());
        const Bytes ticket(3000, 0x41);
        const Status s = printers->spool_raw_printed("kitchen", ticket, quick);
        if (c.error.empty()) {
            EXPECT_TRUE(s.ok()) << s.error();
        } else {
            ASSERT_FALSE(s.ok());
            EXPECT_TRUE(starts_with(s.error(), c.error)) << s.error();
            EXPECT_NE(s.error().find(c.also), std::string::npos) << s.error();
            // Never "did not print" for a job whose bytes may have left.
            if (!starts_with(c.error, "printer did not print")) {
                EXPECT_FALSE(starts_with(s.error(), "printer did not print")) << s.error();
            }
        }
        EXPECT_EQ(spooler.logged("delete 1"), c.deleted) << s.error();
        EXPECT_EQ(spooler.jobs[1].bytes, std::string(ticket.begin(), ticket.end()));
        EXPECT_EQ(spooler.open_handles(), 0u);
    }
}

// A ticket the spooler took but will not say anything about is never called "not printed"
// unless the backend removed it from the queue itself.
TEST(WinspoolDouble, ASpoolerThatAnswersNoJobQuestionIsNeverTakenForNotPrinted) {
    struct Case {
        const char* what;
        DWORD get_error;
        DWORD set_error;
        std::string error;
        bool deleted;
    };
    const std::vector<Case> cases = {
        {"no job questions at all", ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE,
         "the print service cannot tell what became of the ticket (", false},
        {"stopped answering, job removed", RPC_S_SERVER_UNAVAILABLE, 0,
         "printer did not print the ticket (the print service stopped answering: ", true},
        {"stopped answering, job not removable", RPC_S_SERVER_UNAVAILABLE, RPC_S_SERVER_UNAVAILABLE,
         "the print service cannot tell what became of the ticket (", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSpooler spooler;
        FakeQueue q{L"kitchen"};
        q.script = {{0}};  // it stays in the queue, unseen
        spooler.queues.push_back(q);
        spooler.get_job_error = c.get_error;
        spooler.set_job_error = c.set_error;
        auto printers = win::make_winspool_printers(spooler.calls());
        std::vector<SpoolJob> told;
        const Status s = printers->spool_raw_printed(
            "kitchen", Bytes(100, 0x43), quick, [&](const SpoolJob& job) { told.push_back(job); });
        ASSERT_FALSE(s.ok());
        EXPECT_TRUE(starts_with(s.error(), c.error)) << s.error();
        EXPECT_EQ(spooler.logged("delete 1"), c.deleted);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].id, 1);
        // Without job questions there is no submission time to tell.
        EXPECT_EQ(told[0].created, 0);
        EXPECT_EQ(spooler.jobs[1].bytes, std::string(100, 0x43));
        // Asked again later: the same.
        const Status later = printers->job_printed(told[0], quick);
        ASSERT_FALSE(later.ok());
        EXPECT_TRUE(starts_with(later.error(), "the print service cannot tell")) << later.error();
    }
}

TEST(WinspoolDouble, RawBytesGoAsTheDataTypeTheDriverTakes) {
    for (const bool xps : {false, true}) {
        FakeSpooler spooler;
        FakeQueue q{L"kitchen"};
        q.xps = xps;
        spooler.queues.push_back(q);
        auto printers = win::make_winspool_printers(spooler.calls());
        ASSERT_TRUE(printers->spool_raw("kitchen", Bytes{1, 2, 3}).ok());
        ASSERT_TRUE(printers->spool_raw_printed("kitchen", Bytes{4, 5}, quick).ok());
        const std::wstring type = xps ? L"XPS_PASS" : L"RAW";
        EXPECT_EQ(spooler.jobs[1].data_type, type);
        EXPECT_EQ(spooler.jobs[2].data_type, type);
        EXPECT_EQ(spooler.jobs[1].bytes, std::string("\x01\x02\x03"));
        EXPECT_EQ(spooler.jobs[1].document, L"Kelvora ticket");
    }
}

struct Died {};

// The program dies while it follows a ticket whose bytes all went to the spooler: the journal
// entry was on disk before the first byte, and the next run asks the spooler about that very job.
TEST(WinspoolDouble, TheJournalIsWrittenBeforeTheFirstByteAndSettledAfterARestart) {
    test::TempDir dir;
    const auto journal = dir / "kot-journal.json";
    FakeSpooler spooler;
    FakeQueue q{L"kitchen"};
    q.script = {{0}, {JOB_STATUS_PRINTING}, {JOB_STATUS_PRINTING}, {JOB_STATUS_PRINTED}, {0, true}};
    spooler.queues.push_back(q);

    std::vector<JournalEntry> at_first_byte;
    spooler.on_first_write = [&] { at_first_byte = read_journal(journal); };
    spooler.on_get_job = [&](DWORD id) {
        if (spooler.jobs.count(id) && spooler.jobs[id].ended) throw Died{};
    };
    {
        auto printers = win::make_winspool_printers(spooler.calls());
        JournalEntry entry;
        entry.id = 77;
        entry.claim = "claim-77";
        entry.printer = "kitchen";
        EXPECT_THROW(
            (void)printers->spool_raw_printed("kitchen", Bytes(500, 0x42), quick,
                                              [&](const SpoolJob& job) {
                                                  entry.spool_jobs = {job};
                                                  ASSERT_TRUE(journal_add(journal, entry).ok());
                                              }),
            Died);
    }
    spooler.on_get_job = nullptr;
    ASSERT_EQ(at_first_byte.size(), 1u) << "the journal was not on disk before the first byte";
    ASSERT_EQ(at_first_byte[0].spool_jobs.size(), 1u);
    const SpoolJob sent = at_first_byte[0].spool_jobs[0];
    EXPECT_EQ(sent.id, 1);
    EXPECT_EQ(sent.printer, "kitchen");
    EXPECT_EQ(sent.name, "Kelvora ticket");
    EXPECT_EQ(sent.created, spooler.jobs[1].submitted);

    // The next run: a new backend, the same spooler, which went on printing meanwhile.
    auto printers = win::make_winspool_printers(spooler.calls());
    const auto entries = read_journal(journal);
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(entries[0].spool_jobs.size(), 1u);
    const Status settled = printers->job_printed(entries[0].spool_jobs[0], quick);
    EXPECT_TRUE(settled.ok()) << settled.error();

    // Asked again once the spooler dropped it: gone, not printed again, not touched.
    spooler.jobs[1].gone = true;
    const Status again = printers->job_printed(sent, quick);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(starts_with(again.error(), spool_job_gone)) << again.error();

    // The spooler lost its jobs and handed the same number to someone else's job.
    spooler.jobs.clear();
    spooler.add_job(1, L"kitchen", L"Quarterly report", sent.created + 3600);
    const Status other = printers->job_printed(sent, quick);
    ASSERT_FALSE(other.ok());
    EXPECT_TRUE(starts_with(other.error(), spool_job_gone)) << other.error();
    // Same name, another submission time: still not ours.
    spooler.jobs[1].document = L"Kelvora ticket";
    const Status renamed = printers->job_printed(sent, quick);
    ASSERT_FALSE(renamed.ok());
    EXPECT_TRUE(starts_with(renamed.error(), spool_job_gone)) << renamed.error();
    EXPECT_FALSE(spooler.logged("delete 1"));
    EXPECT_FALSE(spooler.jobs[1].gone);

    // Its queue was removed.
    SpoolJob elsewhere = sent;
    elsewhere.printer = "removed";
    const Status removed = printers->job_printed(elsewhere, quick);
    ASSERT_FALSE(removed.ok());
    EXPECT_TRUE(starts_with(removed.error(), spool_job_gone)) << removed.error();
    EXPECT_EQ(spooler.open_handles(), 0u);
}

// A job found again after a restart that is still ours and still waiting is removed at the
// waiting bound, like one of this run's own.
TEST(WinspoolDouble, AJobFoundAfterARestartThatNeverStartsIsRemoved) {
    FakeSpooler spooler;
    FakeQueue q{L"kitchen"};
    q.script = {{JOB_STATUS_ERROR | JOB_STATUS_OFFLINE, false, L"Printer offline"}};
    spooler.queues.push_back(q);
    spooler.add_job(5, L"kitchen", L"Kelvora ticket", 1765700100, q.script[0].status,
                    L"Printer offline");
    auto printers = win::make_winspool_printers(spooler.calls());
    const Status s =
        printers->job_printed(SpoolJob{5, {}, "kitchen", "Kelvora ticket", 1765700100}, quick);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "printer did not print the ticket (Printer offline)");
    EXPECT_TRUE(spooler.logged("delete 5"));
}

}  // namespace
}  // namespace kv
