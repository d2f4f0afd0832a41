// A printed ticket is never forgotten before the service has its report: reports the service
// refuses or never answers, a restart in between, more tickets than any record holds, a journal
// that cannot be written, entries of another shop, and a done endpoint that hangs while the
// service hands the same job out again and again.
#include "kitchen_fixture.hpp"
#include "kot/kitchen_notices.hpp"

#include <algorithm>
#include <condition_variable>

namespace kv {
namespace {

std::string done_path(std::uint64_t id) {
    return "/desktop/api/prints/" + std::to_string(id) + "/done";
}

Fault answered(int status) {
    Fault f{Fault::Mode::answer};
    f.status = status;
    f.body = R"({"error":"no"})";
    return f;
}

class ReportsTest : public KitchenTest {
  public:
    // The service gives up the claims of `jobs` and hands them out again with new ones.
    void release(const std::vector<std::uint64_t>& ids) {
        service_->with_shop([&](standin::Shop& shop) {
            for (Json& j : shop.jobs) {
                if (std::find(ids.begin(), ids.end(), j.value("id", std::uint64_t(0))) !=
                    ids.end()) {
                    j.erase("_claim");
                    j.erase("_state");
                }
            }
        });
    }
    // What a kill -9 leaves: the files, not the memory; the next run links anew.
    void restart(const std::string& new_token) {
        drain_reports();
        app_.app.kot->with([](Kot& k) { k = Kot{}; });
        service_->with_shop([&](standin::Shop& shop) { shop.tokens.emplace_back(new_token, 0); });
        sign_in(new_token);
    }
    std::size_t waiting_reports() {
        return app_.app.kot->with([](Kot& k) { return k.reports.size(); });
    }
    std::size_t notices_with(const std::string& text) {
        return std::size_t(std::count_if(app_.shell.notifications.begin(),
                                         app_.shell.notifications.end(),
                                         [&](const auto& n) { return n.body == text; }));
    }
    static std::size_t count(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
};

constexpr const char* token2 = "KITCHENtokenbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// A report the service did not take (signed out, a server error, no answer) keeps the ticket: the
// run is killed, the service hands the job out again, and the new run reports what was printed
// instead of printing it a second time, with its own link, without asking the spooler anew.
TEST_F(ReportsTest, RefusedReportKeepsTheTicketAcrossARestart) {
    struct Case {
        std::string name;
        Fault fault;
    };
    const std::vector<Case> cases = {
        {"401", answered(401)},
        {"500", Fault{Fault::Mode::html500}},
        {"503", answered(503)},
        {"429", answered(429)},
        {"dropped", Fault{Fault::Mode::drop}},
        {"hanging", Fault{Fault::Mode::stall}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        env_.service.deadline = 3000ms;
        app_.app.kot->with([](Kot& k) { k = Kot{}; });
        printed_.clear();
        const Json job = add_sample("kot", {{"no", 61}});
        const std::uint64_t id = job["id"];
        service_->set_fault(done_path(id), c.fault);
        ASSERT_TRUE(cycle().ok());
        ASSERT_EQ(printed_.size(), 1u);
        // Refused: kept, with what was printed.
        auto kept = read_journal(journal());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(kept[0].settled && kept[0].ok);
        EXPECT_EQ(kept[0].shop, 1001u);
        EXPECT_EQ(kept[0].account, account_key(token));
        EXPECT_EQ(test::read_file(journal()).find(token), std::string::npos) << "token on disk";
        // The service hands it out again while the reports still fail; still one ticket.
        release({id});
        ASSERT_TRUE(cycle().ok());
        EXPECT_EQ(printed_.size(), 1u);

        restart(token2);
        service_->clear_faults();
        service_->clear_received();
        release({id});
        ASSERT_TRUE(cycle().ok());
        EXPECT_EQ(printed_.size(), 1u) << "printed again after the restart";
        EXPECT_TRUE(app_.shell.recording_printers.fates_asked.empty());
        const auto reports = done();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0]["id"], id);
        EXPECT_EQ(reports[0]["ok"], true);
        for (const auto& r : service_->received()) {
            if (r.path == done_path(id)) {
                EXPECT_EQ(r.headers.value("authorization", ""), std::string("Bearer ") + token2);
            }
        }
        EXPECT_FALSE(std::filesystem::exists(journal()));
    }
}

// Neither record lets go of a ticket whose report the service has not taken: 300 tickets whose
// reports fail, handed out again in order, print once each; after a restart too.
TEST_F(ReportsTest, NoRecordDropsAnUnreportedTicket) {
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 300; ++i) {
        const Json job = add_sample("kot", {{"no", i}});
        ids.push_back(job["id"]);
        service_->set_fault(done_path(ids.back()), Fault{Fault::Mode::html500});
    }
    ASSERT_TRUE(cycle().ok());
    ASSERT_EQ(printed_.size(), 300u);
    EXPECT_EQ(read_journal(journal()).size(), 300u);
    for (int round = 0; round < 2; ++round) {
        release(ids);
        ASSERT_TRUE(cycle().ok());
        EXPECT_EQ(printed_.size(), 300u) << "round " << round;
    }
    restart(token2);
    release(ids);
    ASSERT_TRUE(cycle().ok());
    EXPECT_EQ(printed_.size(), 300u) << "after the restart";
    EXPECT_LE(waiting_reports(), 600u);  // one per hand-out at most
}

// Past the bound of unreported tickets the kitchen takes no more: the cook and print.log hear it
// once, nothing is forgotten, and tickets print again once the service takes the reports.
TEST_F(ReportsTest, TooManyUnreportedTicketsHoldNewOnesBack) {
    env_.unreported_max = 5;
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 7; ++i) {
        ids.push_back(add_sample("kot", {{"no", 70 + i}})["id"]);
        service_->set_fault(done_path(ids.back()), Fault{Fault::Mode::html500});
    }
    ASSERT_TRUE(cycle().ok());
    EXPECT_EQ(printed_.size(), 5u);
    EXPECT_EQ(read_journal(journal()).size(), 5u);
    const std::size_t polls = poll_bodies().size();
    ASSERT_TRUE(cycle().ok());
    EXPECT_EQ(poll_bodies().size(), polls) << "asked for jobs while full";
    EXPECT_EQ(printed_.size(), 5u);
    EXPECT_EQ(notices_with(paused_text(false, 5)), 1u);
    EXPECT_EQ(count(log_text(), "KOT takes no more tickets"), 1u);

    // The service takes the reports again: the waiting ones go, then the rest print.
    service_->clear_faults();
    clock_.advance(10min);
    ASSERT_TRUE(cycle().ok());
    ASSERT_TRUE(cycle().ok());
    release({ids[5], ids[6]});
    ASSERT_TRUE(cycle().ok());
    EXPECT_EQ(printed_.size(), 7u);
    EXPECT_EQ(done().size(), 7u);
    EXPECT_FALSE(std::filesystem::exists(journal()));
    EXPECT_EQ(count(log_text(), "KOT tickets are taken again"), 1u);
}

// A journal that cannot be written (here a folder holds its name) costs no ticket, but the cook
// hears once that tickets print without their safety record, and print.log says why, once.
TEST_F(ReportsTest, UnwritableJournalIsTold) {
    std::filesystem::create_directories(journal());
    add_sample("kot", {{"no", 1}});
    add_sample("kot", {{"no", 2}});
    ASSERT_TRUE(cycle().ok());
    add_sample("kot", {{"no", 3}});
    ASSERT_TRUE(cycle().ok());
    EXPECT_EQ(printed_.size(), 3u);
    EXPECT_EQ(done().size(), 3u);
    ASSERT_EQ(app_.shell.notifications.size(), 1u);
    const std::string& told = app_.shell.notifications[0].body;
    EXPECT_EQ(told.rfind("কিচেন টিকিট নিরাপত্তা রেকর্ড ছাড়াই প্রিন্ট হচ্ছে (", 0), 0u) << told;
    const std::string log = log_text();
    EXPECT_EQ(count(log, "KOT safety record cannot be written ("), 1u) << log;

    // Writable again: print.log says so, and a later failure is told again.
    std::filesystem::remove_all(journal());
    add_sample("kot", {{"no", 4}});
    ASSERT_TRUE(cycle().ok());
    EXPECT_EQ(count(log_text(), "KOT safety record is written again"), 1u);
    std::filesystem::create_directories(journal());
    clock_.advance(200s);
    add_sample("kot", {{"no", 5}});
    ASSERT_TRUE(cycle().ok());
    EXPECT_EQ(app_.shell.notifications.size(), 2u);
    EXPECT_EQ(count(log_text(), "KOT safety record cannot be written ("), 2u);
}

// Tickets of another shop stay in the journal untouched: never asked of the spooler, never
// reported with this shop's link, and their ids are not taken for this shop's jobs.
TEST_F(ReportsTest, EntriesOfAnotherShopAreKeptForIt) {
    const Json ours = add_sample("kot", {{"no", 5}});
    JournalEntry theirs;
    theirs.id = ours["id"];
    theirs.claim = "theirs";
    theirs.printer = "Kitchen1";
    theirs.spool_jobs = {SpoolJob{77, "u-77", "Kitchen1", "Kelvora ticket", 1700000000}};
    theirs.shop = 2002;
    theirs.account = account_key("another link");
    theirs.settled = true;
    theirs.ok = true;
    std::filesystem::create_directories(journal().parent_path());
    {
        std::ofstream out(journal());
        out << journal_text({theirs});
    }
    ASSERT_TRUE(cycle().ok());
    EXPECT_TRUE(app_.shell.recording_printers.fates_asked.empty());
    ASSERT_EQ(printed_.size(), 1u) << "this shop's job of the same number did not print";
    const auto sent = reports_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second.find("theirs"), std::string::npos);
    EXPECT_EQ(read_journal(journal()), std::vector<JournalEntry>{theirs});
}

// The tickets of an earlier run are asked of the spooler side by side: a dead printer's jobs,
// each followed until the spooler gives up, hold no other entry (nor the first poll) back.
TEST_F(ReportsTest, JournalEntriesAreSettledSideBySide) {
    std::vector<JournalEntry> entries;
    for (int i = 0; i < 6; ++i) {
        JournalEntry e;
        e.id = 8000 + i;
        e.claim = "c" + std::to_string(i);
        e.printer = "Kitchen1";
        e.spool_jobs = {SpoolJob{90 + i, {}, "Kitchen1", {}, 0}};
        e.station_id = 1;
        e.station = "Grill";
        e.label = "KOT";
        entries.push_back(e);
    }
    std::filesystem::create_directories(journal().parent_path());
    {
        std::ofstream out(journal());
        out << journal_text(entries);
    }
    // Each answer waits until all six are being asked (or gives up after a while).
    std::mutex m;
    std::condition_variable cv;
    std::size_t asking = 0;
    std::size_t most = 0;
    auto& printers = app_.shell.recording_printers;
    printers.on_fate = [&](const SpoolJob&) {
        std::unique_lock lock(m);
        most = std::max(most, ++asking);
        cv.notify_all();
        cv.wait_for(lock, 3s, [&] { return most >= 6; });
        --asking;
    };
    ASSERT_TRUE(cycle().ok());
    EXPECT_EQ(most, 6u);
    EXPECT_EQ(printers.fates_asked.size(), 6u);
    // Reported in the journal's order all the same.
    const auto sent = reports_sent();
    ASSERT_EQ(sent.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(sent[i].first, done_path(8000 + i));
}

// A done endpoint that hangs while the service hands the same job out at every poll: one report
// per hand-out waits, and a new job's report goes before any report sent again.
TEST_F(ReportsTest, RepeatedHandOutsQueueOneReport) {
    env_.service.deadline = 3000ms;
    auto poll_answer = [](std::vector<std::uint64_t> ids) {
        Json jobs = Json::array();
        for (auto id : ids) {
            jobs.push_back({{"id", id},
                            {"claim", "c" + std::to_string(id)},
                            {"station_id", 1},
                            {"station", "Grill"},
                            {"no", id}});
        }
        Fault f{Fault::Mode::answer};
        f.body = Json{{"shop", "Demo Kitchen"}, {"jobs", jobs}}.dump();
        return f;
    };
    service_->set_fault(prints_path, poll_answer({7001}));
    service_->set_fault(done_path(7001), Fault{Fault::Mode::stall});
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(cycle_only().ok());
    EXPECT_EQ(printed_.size(), 1u);
    EXPECT_EQ(waiting_reports(), 1u);
    service_->set_fault(prints_path, poll_answer({7001, 7002}));
    ASSERT_TRUE(cycle_only().ok());
    EXPECT_EQ(printed_.size(), 2u);
    EXPECT_EQ(waiting_reports(), 2u);
    drain_reports();
    std::vector<std::string> paths;
    for (const auto& [path, body] : reports_sent()) paths.push_back(path);
    EXPECT_EQ(paths, (std::vector<std::string>{done_path(7001), done_path(7002)}));
}

// The journal's own changes: none drops an entry it does not name (however many there are); a
// report the service accepted takes the job's earlier settled hand-outs of the same shop with it;
// the last removal deletes the file.
TEST(TicketJournal, ChangesDropOnlyWhatTheyName) {
    test::TempDir dir;
    const auto file = dir.path() / "logs" / "kot-journal.json";
    auto entry = [](std::uint64_t id, const std::string& claim, std::uint64_t shop) {
        JournalEntry e;
        e.id = id;
        e.claim = claim;
        e.printer = "Kitchen1";
        e.shop = shop;
        return e;
    };
    for (std::uint64_t id = 1; id <= 100; ++id) {
        ASSERT_TRUE(journal_add(file, entry(id, "c", 1001)).ok());
    }
    EXPECT_EQ(read_journal(file).size(), 100u);
    for (std::uint64_t id = 2; id <= 100; ++id) {
        ASSERT_TRUE(journal_remove(file, id, "c").ok());
    }
    // Job 1: an earlier hand-out settled, one of another shop, one still unsettled, the new one.
    ASSERT_TRUE(journal_outcome(file, 1, "c", Status{}).ok());
    ASSERT_TRUE(journal_add(file, entry(1, "other shop", 2002)).ok());
    ASSERT_TRUE(journal_outcome(file, 1, "other shop", Status{}).ok());
    ASSERT_TRUE(journal_add(file, entry(1, "unsettled", 1001)).ok());
    ASSERT_TRUE(journal_add(file, entry(1, "new", 1001)).ok());
    ASSERT_TRUE(journal_outcome(file, 1, "new", err("paper out")).ok());
    const auto before = read_journal(file);
    ASSERT_EQ(before.size(), 4u);
    EXPECT_TRUE(before[3].settled);
    EXPECT_FALSE(before[3].ok);
    EXPECT_EQ(before[3].error, "paper out");
    // Taken without the job's outcome (409): only that hand-out goes.
    ASSERT_TRUE(journal_remove(file, 1, "new", false, 1001).ok());
    EXPECT_EQ(read_journal(file).size(), 3u);
    ASSERT_TRUE(journal_add(file, entry(1, "new", 1001)).ok());
    // Accepted: the settled hand-out of this shop goes too; the others stay.
    ASSERT_TRUE(journal_remove(file, 1, "new", true, 1001).ok());
    const auto after = read_journal(file);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].claim, "other shop");
    EXPECT_EQ(after[1].claim, "unsettled");
    ASSERT_TRUE(journal_remove(file, 1, "other shop").ok());
    ASSERT_TRUE(journal_remove(file, 1, "unsettled").ok());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(journal_remove(file, 1, "unsettled").ok()) << "nothing left to remove";
}

}  // namespace
}  // namespace kv
