// The Windows spooler backend under Wine, whose spooler hands its queues and jobs to the private
// CUPS that tests/windows/run.sh starts: a socket queue "sink" (also under a Bengali name) whose
// jobs land as files in $KV_CUPS_SINK_DIR, and queues named to sort.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/winspool.printers.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where the loopback printer writes each job it receives, as Wine shows the build machine's "/".
fs::path sink_dir() {
    const char* dir = std::getenv("KV_CUPS_SINK_DIR");
    return dir && *dir ? fs::path(std::string("Z:") + dir) : fs::path();
}

std::set<fs::path> jobs_in(const fs::path& dir) {
    std::set<fs::path> jobs;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".bin") jobs.insert(e.path());
    }
    return jobs;
}

// The bytes of the next whole job to arrive at the loopback printer.
std::optional<std::string> next_job(const fs::path& dir, const std::set<fs::path>& before) {
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
        for (const auto& job : jobs_in(dir)) {
            if (!before.count(job)) return test::read_file(job);
        }
    }
    return std::nullopt;
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::mt19937 random(12345);
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

class Winspool : public ::testing::Test {
  protected:
    void SetUp() override {
        if (sink_dir().empty()) GTEST_FAIL() << "run through tests/windows/run.sh (no printers)";
        printers_ = win::make_winspool_printers();
    }
    std::unique_ptr<Printers> printers_;
};

TEST_F(Winspool, ListsEveryQueueByItsLowerCaseFormWithBengaliNamesIntact) {
    const auto names = printers_->list_installed_printers();
    // Upper and lower case sort as one (CUPS, behind Wine's spooler, knows no two names that
    // differ in case alone); the Bengali name, all above ASCII, comes last.
    EXPECT_EQ(names, (std::vector<std::string>{"A-Printer", "aa-printer", "b-Printer", "sink",
                                               "রসিদ_প্রিন্টার"}));
}

TEST_F(Winspool, ARawJobReachesThePrinterByteForByte) {
    const fs::path dir = sink_dir();
    // More than two chunks, the last one short.
    const auto ticket = random_bytes(150000);
    auto before = jobs_in(dir);
    auto s = printers_->spool_raw("sink", ticket);
    ASSERT_TRUE(s.ok()) << s.error();
    auto job = next_job(dir, before);
    ASSERT_TRUE(job) << "no job reached the printer";
    EXPECT_EQ(*job, std::string(ticket.begin(), ticket.end()));

    // The same through a queue with a Bengali name (UTF-16 all the way to the spooler).
    const auto small = random_bytes(1000);
    before = jobs_in(dir);
    s = printers_->spool_raw("রসিদ_প্রিন্টার", small);
    ASSERT_TRUE(s.ok()) << s.error();
    job = next_job(dir, before);
    ASSERT_TRUE(job) << "no job reached the printer";
    EXPECT_EQ(*job, std::string(small.begin(), small.end()));
}

// Wine's spooler answers no question about jobs: the backend must still get the bytes out byte
// for byte, tell the job's identity before they go, and never call a ticket that left "not
// printed" (nor wait for a word that will not come).
TEST_F(Winspool, AFollowedTicketReachesThePrinterThroughWinesSpooler) {
    const fs::path dir = sink_dir();
    const auto ticket = random_bytes(70000);
    auto before = jobs_in(dir);
    std::vector<SpoolJob> told;
    const Status s = printers_->spool_raw_printed("sink", ticket, FollowLimits{2000ms, 4000ms},
                                                  [&](const SpoolJob& job) {
                                                      // Nothing has reached the printer yet.
                                                      EXPECT_EQ(jobs_in(dir), before);
                                                      told.push_back(job);
                                                  });
    // Wine's GetJobW fails with ERROR_INVALID_HANDLE for every job.
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().starts_with("the print service cannot tell what became of the ticket ("))
        << s.error();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_GT(told[0].id, 0);
    EXPECT_EQ(told[0].printer, "sink");
    EXPECT_EQ(told[0].name, "Kelvora ticket");
    auto job = next_job(dir, before);
    ASSERT_TRUE(job) << "no job reached the printer";
    EXPECT_EQ(*job, std::string(ticket.begin(), ticket.end()));
    // A queue that is there and, as far as Wine can tell, ready.
    EXPECT_TRUE(printers_->queue_ready("sink").ok());
    const Status missing = printers_->queue_ready("no-such-printer");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().starts_with("printer not found (")) << missing.error();
}

TEST_F(Winspool, AnEmptyStreamIsAnEmptyJob) {
    auto s = printers_->spool_raw("sink", {});
    EXPECT_TRUE(s.ok()) << s.error();
}

TEST_F(Winspool, AnUnknownPrinterFailsWithTheSystemsText) {
    auto s = printers_->spool_raw("no-such-printer", random_bytes(10));
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().starts_with("printer not found (")) << s.error();
    EXPECT_TRUE(s.error().ends_with(" (os error 1801))")) << s.error();
    // Text that cannot be a printer name on Windows fails the same way, not with a crash.
    s = printers_->spool_raw("bad\xFF", random_bytes(10));
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().starts_with("printer not found (")) << s.error();
}

}  // namespace
}  // namespace kv
