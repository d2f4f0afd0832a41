// A kitchen ticket through CUPS counts as printed only when the scheduler says so: against the
// private scheduler of tests/kitchen/run.sh with a socket queue and its loopback sink ("sink"), a
// stopped queue ("stopped", stopped with a reason), a queue that refuses jobs ("closed"), one that
// holds every job ("held"), a socket queue whose printer never answers ("deaf"), and printers
// that misbehave once connected: one that starts reading late ("slow"), one that reads and never
// finishes ("silent"), one that never reads ("noread"), one that resets ("reset").
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <cups/cups.h>
#include <gtest/gtest.h>

#include "platform/build_paths.hpp"
#include "platform/gtk/cups.printers.hpp"

namespace kv::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

int job_count(const char* printer, int which) {
    cups_job_t* list = nullptr;
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &list, printer, 0, which);
    cupsFreeJobs(n, list);
    return n;
}

std::set<std::string> sink_files() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(env("KV_CUPS_SINK_DIR"))) {
        if (e.path().extension() == ".bin") names.insert(e.path().filename().string());
    }
    return names;
}

class CupsFollowed : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(env("CUPS_SERVER").empty()) << "run through tests/kitchen/run.sh";
        ASSERT_FALSE(env("KV_CUPS_SINK_DIR").empty());
    }
    std::unique_ptr<Printers> printers = make_cups_printers();
};

int active_jobs(const char* printer) {
    return job_count(printer, CUPS_WHICHJOBS_ACTIVE);
}

// The state CUPS gives job `id`, or 0 when it no longer knows it.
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

std::vector<std::string> sink_files_of(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".bin") names.push_back(e.path().filename().string());
    }
    return names;
}

constexpr FollowLimits quick{2000ms, 10000ms};

// Queues that would hold or refuse a ticket fail at once with the queue's own reason, and no
// job is left behind.
TEST_F(CupsFollowed, QueueThatCannotPrintFailsAtOnce) {
    struct Case {
        const char* queue;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"stopped", "printer is stopped (Out of paper)"},
        {"closed", "printer is not taking jobs (Rejecting Jobs)"},
        {"sink", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queue);
        const Status ready = printers->queue_ready(c.queue);
        EXPECT_EQ(ready.ok() ? "" : ready.error(), c.error);
        if (c.error.empty()) continue;
        const int before = job_count(c.queue, CUPS_WHICHJOBS_ALL);
        bool started = false;
        const Status s = printers->spool_raw_printed(c.queue, Bytes{0x1b, 0x40}, quick,
                                                     [&](const SpoolJob&) { started = true; });
        EXPECT_EQ(s.ok() ? "" : s.error(), c.error);
        EXPECT_FALSE(started);
        EXPECT_EQ(job_count(c.queue, CUPS_WHICHJOBS_ALL), before);
    }
    const Status missing = printers->queue_ready("no-such-queue");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().rfind("printer not found (", 0), 0u) << missing.error();
}

// A ticket on a working queue is done when its bytes are out, not merely queued; its job's id
// is told before any of its bytes left.
TEST_F(CupsFollowed, TicketOnAWorkingQueueIsFollowedUntilPrinted) {
    const Bytes data(30000, 0x55);
    const auto before = sink_files();
    int told = 0;
    SpoolJob told_job;
    std::size_t files_when_told = 0;
    const Status s = printers->spool_raw_printed("sink", data, quick, [&](const SpoolJob& job) {
        told = job.id;
        told_job = job;
        files_when_told = sink_files().size();
    });
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_GT(told, 0);
    EXPECT_EQ(files_when_told, before.size());
    EXPECT_EQ(job_state_of("sink", told), IPP_JSTATE_COMPLETED);
    // Completed means the backend finished: the connection's bytes are in the sink already.
    EXPECT_EQ(active_jobs("sink"), 0);
    std::set<std::string> now;
    for (int i = 0; i < 200 && now.size() == before.size(); ++i) {
        now = sink_files();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(now.size(), before.size() + 1);
    // Asked again later (a later run settling its journal), the same job reads as printed.
    EXPECT_TRUE(printers->job_printed(told_job, quick).ok());
}

// A printer that never answers keeps its job "processing" for ever while the scheduler retries:
// none of its bytes can have left, so past the waiting bound the job is cancelled (it cannot come
// out later as a duplicate) and the ticket fails with the printer's state.
TEST_F(CupsFollowed, UnansweredTicketIsCancelledAfterTheWaitingBound) {
    int id = 0;
    const Status s = printers->spool_raw_printed("deaf", Bytes(100, 0x55), quick,
                                                 [&](const SpoolJob& j) { id = j.id; });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("printer did not print the ticket (", 0), 0u) << s.error();
    EXPECT_EQ(s.error().back(), ')');
    EXPECT_EQ(job_state_of("deaf", id), IPP_JSTATE_CANCELED);
}

// A printer that takes the connection but starts reading only after the waiting bound: its bytes
// were on their way, so the job is not cancelled, and the ticket prints and counts as printed.
TEST_F(CupsFollowed, PrinterThatWakesLatePrintsAndIsNotCancelled) {
    const std::string dir = env("KV_CUPS_DIR") + "/sink-slow";
    const auto before = sink_files_of(dir).size();
    int id = 0;
    const Status s = printers->spool_raw_printed("slow", Bytes(20000, 0x55), {1000ms, 30000ms},
                                                 [&](const SpoolJob& j) { id = j.id; });
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(job_state_of("slow", id), IPP_JSTATE_COMPLETED);
    std::size_t after = before;
    for (int i = 0; i < 200 && after == before; ++i) {
        after = sink_files_of(dir).size();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(after, before + 1);
}

// Printers that take the bytes and never finish (one reads and never closes, one never reads):
// past the sending bound the job is cancelled, so that it cannot come out later beside a ticket
// printed again by hand, and the ticket is reported failed in words that say part of it may
// have printed.
TEST_F(CupsFollowed, UnfinishedTicketIsCancelledAndMayHavePrinted) {
    for (const char* queue : {"silent", "noread"}) {
        SCOPED_TRACE(queue);
        int id = 0;
        const Status s = printers->spool_raw_printed(queue, Bytes(20000, 0x55), {1000ms, 3000ms},
                                                     [&](const SpoolJob& j) { id = j.id; });
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().rfind("printer took the ticket but did not finish it within ", 0), 0u)
            << s.error();
        EXPECT_NE(s.error().find("part of it may have printed ("), std::string::npos) << s.error();
        EXPECT_EQ(s.error().find("may still print"), std::string::npos) << s.error();
        int state = 0;
        for (int i = 0; i < 300 && state != IPP_JSTATE_CANCELED; ++i) {
            state = job_state_of(queue, id);
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(state, IPP_JSTATE_CANCELED);
    }
}

// A printer that resets the connection part-way through a ticket (a big one, more than the
// connection can hold in its buffers): the scheduler holds the job to try again later, which
// would print the ticket long after it was reported failed. The job is cancelled and the ticket
// fails with what happened.
TEST_F(CupsFollowed, ResetConnectionFailsWithoutALateRetry) {
    int id = 0;
    const Status s = printers->spool_raw_printed("reset", Bytes(3000000, 0x55), quick,
                                                 [&](const SpoolJob& j) { id = j.id; });
    ASSERT_FALSE(s.ok());
    // Which of the two the backend sees depends on whether it was writing when the reset came.
    EXPECT_TRUE(s.error().find("Broken pipe") != std::string::npos ||
                s.error().find("Connection reset by peer") != std::string::npos)
        << s.error();
    EXPECT_EQ(job_state_of("reset", id), IPP_JSTATE_CANCELED);
}

// A queue that holds every job until someone releases it: never printed, so never "printed";
// the held job is cancelled so that a release cannot print it late.
TEST_F(CupsFollowed, HeldTicketIsNotPrinted) {
    int id = 0;
    const Status s = printers->spool_raw_printed("held", Bytes(100, 0x55), quick,
                                                 [&](const SpoolJob& j) { id = j.id; });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("printer is holding the ticket (", 0), 0u) << s.error();
    EXPECT_EQ(job_state_of("held", id), IPP_JSTATE_CANCELED);
}

// The scheduler stops and comes back mid-ticket, having forgotten every job (its history gone):
// the ticket is not "still waiting" until a bound runs out, and not "printed" either; the follow
// says at once what is known, for a job being followed and for one asked about later.
TEST_F(CupsFollowed, JobTheSchedulerForgotIsGoneNotPending) {
    std::atomic<int> id{0};
    Status followed;
    std::thread follow([&] {
        followed = printers->spool_raw_printed("deaf", Bytes(100, 0x55), {60000ms, 60000ms},
                                               [&](const SpoolJob& j) { id = j.id; });
    });
    for (int i = 0; i < 500 && id == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    const std::string restart = "bash -c 'source \"" + std::string(test::source_dir) +
                                "/tests/cups/cupsd.sh\" && kv_cups_restart_forgetting \"" +
                                env("KV_CUPS_DIR") + "\"'";
    const int restarted = std::system(restart.c_str());
    follow.join();
    ASSERT_EQ(restarted, 0);
    ASSERT_GT(id.load(), 0);
    ASSERT_FALSE(followed.ok());
    EXPECT_EQ(followed.error().rfind(std::string(spool_job_gone), 0), 0u) << followed.error();
    EXPECT_NE(followed.error().find("not confirmed"), std::string::npos) << followed.error();
    const Status later =
        printers->job_printed(SpoolJob{id.load(), {}, "deaf", {}, 0}, {60000ms, 60000ms});
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().rfind(std::string(spool_job_gone), 0), 0u) << later.error();
}

}  // namespace
}  // namespace kv::gtk
