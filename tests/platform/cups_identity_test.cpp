// A ticket's job is known by what makes it ours, not by its number, and what is said of its end
// is what is known: against the private scheduler of tests/kitchen/run.sh (see
// cups_followed_test.cpp for its queues). Other programs' jobs are made here with the CUPS
// library directly, as any other program makes them; the scheduler is restarted with its state
// lost (so that it hands the same numbers out again) and without any job history.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/build_paths.hpp"
#include "platform/gtk/cups.printers.hpp"

namespace kv::gtk {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The state CUPS gives job `id` of `printer`, or 0 when it does not know it.
int job_state_of(const char* printer, int id) {
    cups_job_t* list = nullptr;
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &list, printer, 0, CUPS_WHICHJOBS_ALL);
    int state = 0;
    for (int i = 0; i < n; ++i) {
        if (list[i].id == id) state = list[i].state;
    }
    cupsFreeJobs(n, list);
    return state;
}

// Another program's job: `title` on `printer`, holding `size` bytes. Returns its number.
int other_job(const char* printer, const char* title, std::size_t size = 100) {
    const int id = cupsCreateJob(CUPS_HTTP_DEFAULT, printer, title, 0, nullptr);
    if (id <= 0) return 0;
    if (cupsStartDocument(CUPS_HTTP_DEFAULT, printer, id, title, CUPS_FORMAT_RAW, 1) !=
        HTTP_STATUS_CONTINUE) {
        return 0;
    }
    const std::string data(size, 'x');
    if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, data.data(), data.size()) != HTTP_STATUS_CONTINUE) {
        return 0;
    }
    if (cupsFinishDocument(CUPS_HTTP_DEFAULT, printer) > IPP_STATUS_OK_EVENTS_COMPLETE) return 0;
    return id;
}

// Waits until job `id` of `printer` is in `state`.
bool reaches(const char* printer, int id, int state) {
    for (int i = 0; i < 500; ++i) {
        if (job_state_of(printer, id) == state) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

constexpr const char* not_its_uuid = "urn:uuid:00000000-0000-3000-8000-000000000000";

bool gone(const Status& s) {
    return !s.ok() && s.error().rfind(std::string(spool_job_gone), 0) == 0;
}

std::string text(const Status& s) {
    return s.ok() ? "ok" : s.error();
}

// Runs a function of tests/cups/cupsd.sh on this suite's scheduler.
int cupsd_sh(const std::string& call) {
    const std::string command = "bash -c 'source \"" + std::string(test::source_dir) +
                                "/tests/cups/cupsd.sh\" && " + call + "'";
    return std::system(command.c_str());
}

class CupsIdentity : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(env("CUPS_SERVER").empty()) << "run through tests/kitchen/run.sh";
        ASSERT_FALSE(env("KV_CUPS_DIR").empty());
    }
    std::unique_ptr<Printers> printers = make_cups_printers();
};

// The job that carries a ticket is told with what makes it ours: the scheduler's unique name for
// it and its creation time, besides its number, queue and name; asked about later it reads as
// printed only with all of that.
TEST_F(CupsIdentity, OwnJobIsToldWithWhatMakesItOurs) {
    const std::int64_t before = std::time(nullptr);
    SpoolJob told;
    const Status s = printers->spool_raw_printed("sink", Bytes(2000, 0x55), {2000ms, 10000ms},
                                                 [&](const SpoolJob& j) { told = j; });
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_GT(told.id, 0);
    EXPECT_EQ(told.uuid.rfind("urn:uuid:", 0), 0u) << told.uuid;
    EXPECT_EQ(told.printer, "sink");
    EXPECT_EQ(told.name, std::string(spool_doc_name));
    EXPECT_GE(told.created, before);
    EXPECT_LE(told.created, std::int64_t(std::time(nullptr)));
    EXPECT_TRUE(printers->job_printed(told, {2000ms, 10000ms}).ok());
    SpoolJob other = told;
    other.uuid = not_its_uuid;
    EXPECT_TRUE(gone(printers->job_printed(other, {2000ms, 10000ms})));
}

// A job of the number we know that is another program's (on our queue or another, finished,
// held, or still waiting for its printer) is "no longer ours": never taken for our ticket
// printed, and never cancelled, whether the journal knew the job's unique name or, as older
// journals did, only its queue, name and creation time.
TEST_F(CupsIdentity, AnotherProgramsJobOfOurNumberIsNeitherTakenNorCancelled) {
    struct Case {
        const char* what;
        const char* queue;  // where the other job is
        const char* title;  // its name
        int settles_at;     // the state it is in when we ask
        bool keep_uuid;     // the journal knew the job's unique name (a wrong one)
        const char* printer;
        const char* name;
        std::int64_t created_shift;  // our job's creation time against the other's
    };
    const std::vector<Case> cases = {
        {"finished invoice, unique name differs", "sink", "invoice", IPP_JSTATE_COMPLETED, true,
         "sink", "Kelvora ticket", 0},
        {"held job on another queue", "held", "invoice", IPP_JSTATE_HELD, true, "sink",
         "Kelvora ticket", 0},
        {"job still waiting for its printer", "deaf", "invoice", IPP_JSTATE_PROCESSING, true,
         "deaf", "Kelvora ticket", 0},
        {"older journal: the name differs", "sink", "invoice", IPP_JSTATE_COMPLETED, false, "sink",
         "Kelvora ticket", 0},
        {"older journal: another queue", "held", "Kelvora ticket", IPP_JSTATE_HELD, false, "sink",
         "Kelvora ticket", 0},
        {"older journal: made at another time", "held", "Kelvora ticket", IPP_JSTATE_HELD, false,
         "held", "Kelvora ticket", -3600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int64_t made = std::time(nullptr);
        const int id = other_job(c.queue, c.title);
        ASSERT_GT(id, 0) << cupsLastErrorString();
        ASSERT_TRUE(reaches(c.queue, id, c.settles_at));
        const SpoolJob ours{id, c.keep_uuid ? not_its_uuid : "", c.printer, c.name,
                            made + c.created_shift};
        const Status s = printers->job_printed(ours, {1000ms, 3000ms});
        EXPECT_TRUE(gone(s)) << text(s);
        EXPECT_EQ(job_state_of(c.queue, id), c.settles_at) << "the other program's job was touched";
        if (c.settles_at != IPP_JSTATE_COMPLETED)
            (void)cupsCancelJob2(CUPS_HTTP_DEFAULT, c.queue, id, 0);
    }
}

// The scheduler loses its state while our ticket waits at the spooler (a power cut before it
// wrote its jobs down) and hands our job's number to another program's job on another queue,
// which it holds: the ticket we were following, and the one a later run asks about, is "no
// longer ours", and the other job stays as it was.
TEST_F(CupsIdentity, NumberHandedOutAgainAfterAPowerCutIsNotOurs) {
    std::atomic<bool> told{false};
    SpoolJob job;
    Status followed;
    std::thread follow([&] {
        followed = printers->spool_raw_printed("deaf", Bytes(100, 0x55), {60000ms, 60000ms},
                                               [&](const SpoolJob& j) {
                                                   job = j;
                                                   told = true;
                                               });
    });
    for (int i = 0; i < 500 && !told; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(told.load());
    const int restarted = cupsd_sh("kv_cups_restart_forgetting \"" + env("KV_CUPS_DIR") + "\" " +
                                   std::to_string(job.id));
    // The other program is quick: its job is there before we look again.
    const int other = restarted == 0 ? other_job("held", "invoice") : 0;
    follow.join();
    ASSERT_EQ(restarted, 0);
    ASSERT_EQ(other, job.id) << "the scheduler did not hand the number out again";
    EXPECT_TRUE(gone(followed)) << text(followed);
    const Status later = printers->job_printed(job, {1000ms, 3000ms});
    EXPECT_TRUE(gone(later)) << text(later);
    EXPECT_EQ(job_state_of("held", other), IPP_JSTATE_HELD);
    (void)cupsCancelJob2(CUPS_HTTP_DEFAULT, "held", other, 0);
}

// The queue is deleted while the ticket's bytes are on their way (the printer has them all, and
// never finishes): the scheduler calls the job cancelled, but the ticket may well have printed,
// and is not reported as "did not print".
TEST_F(CupsIdentity, QueueDeletedWhileSendingIsNotReportedUnprinted) {
    std::ifstream port_file(env("KV_CUPS_DIR") + "/sink-silent/port");
    std::string port;
    port_file >> port;
    ASSERT_FALSE(port.empty());
    ASSERT_EQ(std::system(("lpadmin -p doomed -E -v socket://127.0.0.1:" + port).c_str()), 0);
    std::atomic<int> id{0};
    Status s;
    std::thread follow([&] {
        s = printers->spool_raw_printed("doomed", Bytes(20000, 0x55), {60000ms, 60000ms},
                                        [&](const SpoolJob& j) { id = j.id; });
    });
    for (int i = 0; i < 500 && id == 0; ++i) std::this_thread::sleep_for(10ms);
    const bool processing = reaches("doomed", id, IPP_JSTATE_PROCESSING);
    // Time for the whole ticket to reach the printer, which then never finishes.
    std::this_thread::sleep_for(1000ms);
    const int deleted = std::system("lpadmin -x doomed");
    follow.join();
    ASSERT_TRUE(processing);
    ASSERT_EQ(deleted, 0);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find("may have printed"), std::string::npos) << s.error();
}

// A scheduler that keeps no job history drops a job the moment it ends: a printed ticket is
// still known as printed (the scheduler's own word on the job's end, heard as it happens), and
// one asked about later is at worst "not confirmed", never "did not print".
class CupsNoHistory : public CupsIdentity {
  protected:
    void SetUp() override {
        CupsIdentity::SetUp();
        ASSERT_EQ(cupsd_sh("kv_cups_restart_history \"" + env("KV_CUPS_DIR") + "\" No"), 0);
    }
    void TearDown() override {
        EXPECT_EQ(cupsd_sh("kv_cups_restart_history \"" + env("KV_CUPS_DIR") + "\" Yes"), 0);
    }
};

TEST_F(CupsNoHistory, PrintedTicketsAreReportedPrinted) {
    std::vector<SpoolJob> jobs;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        SpoolJob told;
        const Status s = printers->spool_raw_printed("sink", Bytes(3000, 0x55), {2000ms, 10000ms},
                                                     [&](const SpoolJob& j) { told = j; });
        EXPECT_TRUE(s.ok()) << s.error();
        EXPECT_EQ(job_state_of("sink", told.id), 0) << "the scheduler kept the job after all";
        jobs.push_back(told);
    }
    for (const SpoolJob& j : jobs) {
        const Status later = printers->job_printed(j, {1000ms, 3000ms});
        EXPECT_TRUE(later.ok() || later.error().find("not confirmed") != std::string::npos)
            << later.error();
    }
}

// The program is killed (kill -9) while its ticket waits for a printer that is slow to wake; the
// ticket then prints and the scheduler forgets its job. The next run still learns that it
// printed: from the word on the job's end that the killed run had asked for.
TEST_F(CupsNoHistory, TicketThatPrintedAfterTheProgramWasKilledIsKnownPrinted) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_ends[0]);
        auto own = make_cups_printers();
        (void)own->spool_raw_printed(
            "slow", Bytes(2000, 0x55), {60000ms, 60000ms}, [&](const SpoolJob& j) {
                const std::string line =
                    std::to_string(j.id) + " " + j.uuid + " " + std::to_string(j.created) + "\n";
                (void)!write(pipe_ends[1], line.data(), line.size());
            });
        _exit(0);
    }
    close(pipe_ends[1]);
    std::string line;
    char c = 0;
    while (read(pipe_ends[0], &c, 1) == 1 && c != '\n') line += c;
    close(pipe_ends[0]);
    std::this_thread::sleep_for(300ms);  // the document is at the spooler
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);

    SpoolJob job;
    job.printer = "slow";
    job.name = std::string(spool_doc_name);
    std::istringstream fields(line);
    fields >> job.id >> job.uuid >> job.created;
    ASSERT_GT(job.id, 0) << line;
    // "slow" reads after 4 s; the job is then dropped the moment it completes.
    bool forgotten = false;
    for (int i = 0; i < 1000 && !forgotten; ++i) {
        std::this_thread::sleep_for(20ms);
        forgotten = job_state_of("slow", job.id) == 0;
    }
    ASSERT_TRUE(forgotten);
    const Status later = printers->job_printed(job, {1000ms, 3000ms});
    EXPECT_TRUE(later.ok()) << later.error();
}

// Another program cancels our ticket's job while it waits for its printer: the scheduler drops
// it at once, and its word on the end says cancelled.
TEST_F(CupsNoHistory, TicketCancelledElsewhereIsReportedCancelled) {
    std::atomic<int> id{0};
    Status s;
    std::thread follow([&] {
        s = printers->spool_raw_printed("deaf", Bytes(100, 0x55), {60000ms, 60000ms},
                                        [&](const SpoolJob& j) { id = j.id; });
    });
    for (int i = 0; i < 500 && id == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    const bool cancelled =
        cupsCancelJob2(CUPS_HTTP_DEFAULT, "deaf", id, 0) <= IPP_STATUS_OK_CONFLICTING;
    follow.join();
    ASSERT_TRUE(cancelled) << cupsLastErrorString();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("the ticket was cancelled at the print service", 0), 0u) << s.error();
}

}  // namespace
}  // namespace kv::gtk
