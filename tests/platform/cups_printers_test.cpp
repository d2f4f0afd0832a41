// The CUPS spooler against a private scheduler (tests/cups/run.sh starts it and sets CUPS_SERVER):
// a socket queue whose loopback sink writes each job to a file, a file queue with a pass-through
// driver and a queue that rejects jobs. The scheduler's LimitRequestBody is 4 MiB, so a larger
// stream breaks off part-way for real.
//
// The suites run in phases: PrinterNames and Cups with the queues in place, NoPrinters after every
// queue was deleted, CupsDown after the scheduler was stopped.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>

#include "platform/gtk/cups.printers.hpp"
#include "support/silent_server.hpp"

namespace fs = std::filesystem;

// Every piece the backend hands to CUPS passes through here on its way to the real call (the
// program links with --wrap=cupsWriteRequestData), so the tests see how a stream was cut up.
namespace {
std::mutex g_chunks_mutex;
std::vector<std::size_t> g_chunks;
}  // namespace

extern "C" http_status_t __real_cupsWriteRequestData(http_t* http, const char* buffer,
                                                     size_t length);
extern "C" http_status_t __wrap_cupsWriteRequestData(http_t* http, const char* buffer,
                                                     size_t length) {
    {
        std::lock_guard lock(g_chunks_mutex);
        g_chunks.push_back(length);
    }
    return __real_cupsWriteRequestData(http, buffer, length);
}

namespace kv::gtk {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

std::vector<std::size_t> take_chunks() {
    std::lock_guard lock(g_chunks_mutex);
    return std::exchange(g_chunks, {});
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
}

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::set<std::string> sink_files() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(env("KV_CUPS_SINK_DIR"))) {
        if (e.path().extension() == ".bin") names.insert(e.path().filename().string());
    }
    return names;
}

// The job that reached the loopback printer after `before` was taken, or an empty path.
fs::path wait_for_sink_job(const std::set<std::string>& before,
                           std::chrono::milliseconds timeout = 15s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        for (const auto& name : sink_files()) {
            if (!before.count(name)) return fs::path(env("KV_CUPS_SINK_DIR")) / name;
        }
        std::this_thread::sleep_for(5ms);
    }
    return {};
}

struct JobInfo {
    int id;
    std::string title;
    std::string format;
    ipp_jstate_t state;
};

std::vector<JobInfo> jobs(const char* printer, int which) {
    cups_job_t* list = nullptr;
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &list, printer, 0, which);
    std::vector<JobInfo> out;
    for (int i = 0; i < n; ++i) {
        out.push_back({list[i].id, list[i].title ? list[i].title : "",
                       list[i].format ? list[i].format : "", list[i].state});
    }
    cupsFreeJobs(n, list);
    return out;
}

bool wait_until_idle(const char* printer, std::chrono::milliseconds timeout = 15s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (jobs(printer, CUPS_WHICHJOBS_ACTIVE).empty()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

// "<prefix>(<something>)" with a non-empty reason in the brackets.
void expect_error(const std::string& text, const std::string& prefix) {
    EXPECT_TRUE(starts_with(text, prefix + " (")) << text;
    EXPECT_EQ(text.back(), ')') << text;
    EXPECT_GT(text.size(), prefix.size() + 3) << text;
}

// ---- the sort order, without a scheduler
// ---------------------------------------------------------

struct SortCase {
    const char* what;
    std::vector<std::string> given;
    std::vector<std::string> sorted;
};

TEST(PrinterNames, SortByLowerCaseFormStablyKeepingDuplicates) {
    const std::vector<SortCase> cases = {
        {"case folded, equal forms keep their order",
         {"b-Printer", "A-Printer", "a-printer"},
         {"A-Printer", "a-printer", "b-Printer"}},
        {"equal forms in the other order", {"a-printer", "A-Printer"}, {"a-printer", "A-Printer"}},
        {"duplicates stay", {"Bar", "Foo", "Bar"}, {"Bar", "Bar", "Foo"}},
        {"a proper prefix first", {"ab", "AB-2", "a"}, {"a", "ab", "AB-2"}},
        {"Bengali after Latin, in code point order",
         {"রসিদ_প্রিন্টার", "Kitchen", "কিচেন_১", "kitchen"},
         {"Kitchen", "kitchen", "কিচেন_১", "রসিদ_প্রিন্টার"}},
        // The full mapping turns U+0130 into "i" + U+0307, which sorts after a lone "i"; the
        // one-letter mapping would make them equal and keep the given order.
        {"full lower-case mapping", {"İ", "i"}, {"i", "İ"}},
        {"non-ASCII capitals fold", {"Ärger", "äa"}, {"äa", "Ärger"}},
        {"names that are not UTF-8 are dropped", {"ok", "\xff\xfe bad", "Also"}, {"Also", "ok"}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        auto names = c.given;
        sort_printer_names(names);
        EXPECT_EQ(names, c.sorted) << c.what;
    }
}

// ---- with the queues in place
// ---------------------------------------------------------------------

class Cups : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(env("CUPS_SERVER").empty()) << "run through tests/cups/run.sh";
        ASSERT_FALSE(env("KV_CUPS_SINK_DIR").empty());
        take_chunks();
    }
    std::unique_ptr<Printers> printers = make_cups_printers();
};

TEST_F(Cups, ListsEveryQueueSortedByLowerCaseName) {
    const std::vector<std::string> expected = {"A-Printer", "aa-printer", "b-Printer",
                                               "capture",   "closed",     "sink",
                                               "Zeta",      "কিচেন_১",    "রসিদ_প্রিন্টার"};
    EXPECT_EQ(printers->list_installed_printers(), expected);
    auto listed = printers->installed_printers();
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(*listed, expected);
}

TEST_F(Cups, SocketQueueReceivesTheStreamByteForByte) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> chunks;
    };
    const std::vector<Case> cases = {
        {150000, {65536, 65536, 18928}},
        {1 << 20, std::vector<std::size_t>(16, 65536)},
        {1, {1}},
    };
    for (const auto& c : cases) {
        const Bytes data = random_bytes(c.size, static_cast<unsigned>(c.size));
        const auto before = sink_files();
        const Status s = printers->spool_raw("sink", data);
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_EQ(take_chunks(), c.chunks) << c.size;
        const fs::path got = wait_for_sink_job(before);
        ASSERT_FALSE(got.empty()) << "nothing reached the printer for " << c.size << " bytes";
        EXPECT_TRUE(read_file(got) == data) << c.size << " bytes arrived changed";
    }
}

TEST_F(Cups, FileQueueWithPassThroughDriverReceivesTheStreamByteForByte) {
    const Bytes data = random_bytes(150000, 7);
    const Status s = printers->spool_raw("capture", data);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(wait_until_idle("capture"));
    EXPECT_TRUE(read_file(fs::path(env("KV_CUPS_DIR")) / "out" / "capture.bin") == data);
}

TEST_F(Cups, JobIsOneRawJobNamedKelvoraTicket) {
    const auto before = jobs("sink", CUPS_WHICHJOBS_ALL).size();
    const Status s = printers->spool_raw("sink", random_bytes(2000, 3));
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(wait_until_idle("sink"));
    auto all = jobs("sink", CUPS_WHICHJOBS_ALL);
    ASSERT_EQ(all.size(), before + 1);
    const auto newest = *std::max_element(all.begin(), all.end(),
                                          [](const auto& a, const auto& b) { return a.id < b.id; });
    EXPECT_EQ(newest.title, "Kelvora ticket");
    EXPECT_EQ(newest.format, "application/vnd.cups-raw");
    EXPECT_EQ(newest.state, IPP_JSTATE_COMPLETED);
}

TEST_F(Cups, WorksFromAThreadOfItsOwn) {
    // The runtime's blocking pool calls the spooler from its own threads; CUPS keeps its server
    // setting per thread, so this is where a wrong server would show.
    const Bytes data = random_bytes(5000, 11);
    const auto before = sink_files();
    Status s;
    std::vector<std::string> names;
    std::thread t([&] {
        names = printers->list_installed_printers();
        s = printers->spool_raw("sink", data);
    });
    t.join();
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(names.size(), 9u);
    const fs::path got = wait_for_sink_job(before);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(read_file(got) == data);
}

TEST_F(Cups, EmptyStreamSucceedsWithoutLeavingAJob) {
    // An earlier test's job can reach the sink file before the scheduler calls it completed.
    ASSERT_TRUE(wait_until_idle(nullptr));
    const auto before = jobs(nullptr, CUPS_WHICHJOBS_ALL).size();
    const Status s = printers->spool_raw("sink", {});
    EXPECT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(jobs(nullptr, CUPS_WHICHJOBS_ALL).size(), before);
    EXPECT_TRUE(jobs(nullptr, CUPS_WHICHJOBS_ACTIVE).empty());
    // The queue is still asked for: an empty stream to a printer that is not there fails.
    EXPECT_FALSE(printers->spool_raw("no-such-printer", {}).ok());
}

TEST_F(Cups, UnknownPrinterIsNotFound) {
    const auto before = jobs(nullptr, CUPS_WHICHJOBS_ALL).size();
    for (const char* name : {"no-such-printer", "", "sink/extra", "sink "}) {
        const Status s = printers->spool_raw(name, random_bytes(100, 1));
        ASSERT_FALSE(s.ok()) << name;
        expect_error(s.error(), "printer not found");
    }
    EXPECT_EQ(jobs(nullptr, CUPS_WHICHJOBS_ALL).size(), before);
}

TEST_F(Cups, RejectingPrinterRefusesTheJob) {
    const Status s = printers->spool_raw("closed", random_bytes(100, 2));
    ASSERT_FALSE(s.ok());
    expect_error(s.error(), "printer refused the job");
    EXPECT_NE(s.error().find("not accepting jobs"), std::string::npos) << s.error();
    EXPECT_TRUE(jobs("closed", CUPS_WHICHJOBS_ALL).empty());
}

TEST_F(Cups, StreamThatBreaksOffPartWayLeavesNoJobQueued) {
    // Larger than the scheduler takes: the first megabytes go through, then it stops reading.
    const Bytes data = random_bytes(6 << 20, 5);
    const Status s = printers->spool_raw("sink", data);
    ASSERT_FALSE(s.ok());
    expect_error(s.error(), "printer stopped taking the ticket");
    EXPECT_TRUE(jobs("sink", CUPS_WHICHJOBS_ACTIVE).empty());
    // The queue goes on working.
    const Bytes next = random_bytes(3000, 6);
    const auto before = sink_files();
    ASSERT_TRUE(printers->spool_raw("sink", next).ok());
    const fs::path got = wait_for_sink_job(before);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(read_file(got) == next);
}

// ---- after every queue was deleted
// ---------------------------------------------------------------

TEST(NoPrinters, ListIsEmptyAndSpoolingFindsNoPrinter) {
    auto printers = make_cups_printers();
    EXPECT_TRUE(printers->list_installed_printers().empty());
    // No printer at all is an answer, not a failure to ask.
    auto listed = printers->installed_printers();
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_TRUE(listed->empty());
    const Status s = printers->spool_raw("sink", random_bytes(10, 1));
    ASSERT_FALSE(s.ok());
    expect_error(s.error(), "printer not found");
}

// ---- after the scheduler was stopped
// -------------------------------------------------------------

TEST(CupsDown, ListIsEmptyAndSpoolingSaysTheServiceIsUnreachable) {
    auto printers = make_cups_printers();
    EXPECT_TRUE(printers->list_installed_printers().empty());
    // The kitchen tells "the print service is down" from "no printer installed".
    auto listed = printers->installed_printers();
    ASSERT_FALSE(listed.ok());
    EXPECT_NE(listed.error().find("cannot be reached"), std::string::npos) << listed.error();
    const Status s = printers->spool_raw("sink", random_bytes(10, 1));
    ASSERT_FALSE(s.ok());
    expect_error(s.error(), "printer not found");
    EXPECT_NE(s.error().find("cannot be reached"), std::string::npos) << s.error();
}

// ---- a print service that takes connections and never answers
// ------------------------------------

// Every question fails within the limit instead of holding a blocking thread for minutes: the
// list is empty (the Printers window shows "no printer" rather than nothing at all) and a ticket
// fails with a text.
TEST(CupsSilent, ListIsEmptyAndTicketsFailInsteadOfHanging) {
    test::SilentCupsServer silent;
    ASSERT_TRUE(silent.ok());

    auto printers = make_cups_printers(1.0);
    EXPECT_TRUE(printers->list_installed_printers().empty());
    EXPECT_FALSE(printers->installed_printers().ok());
    const Status ready = printers->queue_ready("sink");
    EXPECT_FALSE(ready.ok());
    const Status spooled = printers->spool_raw("sink", random_bytes(100, 1));
    ASSERT_FALSE(spooled.ok());
    expect_error(spooled.error(), "printer not found");
    EXPECT_FALSE(printers->spool_raw_printed("sink", random_bytes(100, 2), {2000ms, 2000ms}).ok());
}

}  // namespace
}  // namespace kv::gtk
