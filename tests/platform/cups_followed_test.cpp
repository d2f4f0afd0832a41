// A kitchen ticket through CUPS counts as printed only when the scheduler says so: against the
// private scheduler of tests/kitchen/run.sh with a socket queue and its loopback sink ("sink"), a
// stopped queue ("stopped", stopped with a reason), a queue that refuses jobs ("closed") and a
// socket queue whose printer never answers ("deaf").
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
        const Status s = printers->spool_raw_printed(c.queue, Bytes{0x1b, 0x40}, 5000ms);
        EXPECT_EQ(s.ok() ? "" : s.error(), c.error);
        EXPECT_EQ(job_count(c.queue, CUPS_WHICHJOBS_ALL), before);
    }
    const Status missing = printers->queue_ready("no-such-queue");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().rfind("printer not found (", 0), 0u) << missing.error();
}

// A ticket on a working queue is done when its bytes are out, not merely queued.
TEST_F(CupsFollowed, TicketOnAWorkingQueueIsFollowedUntilPrinted) {
    const Bytes data(30000, 0x55);
    const auto before = sink_files();
    const Status s = printers->spool_raw_printed("sink", data, 10000ms);
    ASSERT_TRUE(s.ok()) << s.error();
    // Completed means the backend finished: the connection's bytes are in the sink already.
    EXPECT_EQ(job_count("sink", CUPS_WHICHJOBS_ACTIVE), 0);
    std::set<std::string> now;
    for (int i = 0; i < 200 && now.size() == before.size(); ++i) {
        now = sink_files();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(now.size(), before.size() + 1);
}

// A printer that never answers keeps its job "processing" for ever while the scheduler retries:
// past the limit the job is cancelled, so that it cannot come out later as a duplicate, and the
// ticket fails with the printer's state.
TEST_F(CupsFollowed, UnansweredTicketIsCancelledAfterTheLimit) {
    const Status s = printers->spool_raw_printed("deaf", Bytes(100, 0x55), 2000ms);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("printer did not print the ticket (", 0), 0u) << s.error();
    EXPECT_EQ(s.error().back(), ')');
    EXPECT_EQ(job_count("deaf", CUPS_WHICHJOBS_ACTIVE), 0);
    EXPECT_EQ(job_count("deaf", CUPS_WHICHJOBS_ALL), 1);
}

}  // namespace
}  // namespace kv::gtk
