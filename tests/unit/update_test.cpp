// The update cycle, the question and the install, with the real engine against the in-process
// stand-in service over HTTPS, packages signed by the minisign tool, and a per-user install laid
// out in a temp folder.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "base/config.hpp"
#include "printing/log.hpp"
#include "shell/app.hpp"
#include "standin/standin.hpp"
#include "support/packages.hpp"
#include "support/recording_shell.hpp"
#include "support/run_sync.hpp"
#include "support/standin_service.hpp"
#include "support/temp_dir.hpp"
#include "update/install.hpp"
#include "update/update_task.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string manifest_path = "/downloads/desktop/update.json";
std::string package_path(const std::string& v) {
    return "/downloads/desktop/kelvora-desktop-" + v + "-linux-x86_64.tar.gz";
}

class UpdateTest : public ::testing::Test {
  public:
    void SetUp() override {
        if (config::standin_ca_file.empty()) GTEST_SKIP() << "needs a test build";
        if (!test::have_minisign()) GTEST_SKIP() << "needs the minisign tool";
        update_prompt_open.store(false);
        keys_ = dir_ / "keys";
        fs::create_directories(keys_);
        ours_ = test::make_minisign_key(keys_, "ours");
        other_ = test::make_minisign_key(keys_, "other");
        downloads_ = dir_ / "downloads";
        fs::create_directories(downloads_);
        standin::Options o;
        const auto certs = fs::path(std::string(config::standin_ca_file)).parent_path();
        o.cert_file = (certs / "server.pem").string();
        o.key_file = (certs / "server.key").string();
        o.secret = "unit-test-control-secret";
        o.downloads_dir = downloads_.string();
        service_ = std::make_unique<standin::Service>(o);
        ASSERT_TRUE(service_->start()) << service_->error();

        data_ = dir_ / "data";
        const fs::path root = data_ / "kelvora-desktop";
        fs::create_directories(root / "versions" / "0.8.0");
        test::write_file(root / "versions" / "0.8.0" / "kelvora-desktop", "#!/bin/sh\n");
        fs::permissions(root / "versions" / "0.8.0" / "kelvora-desktop", fs::perms(0755));
        fs::create_symlink("versions/0.8.0", root / "current");
    }

    void TearDown() override {
        runtime_.stop();
        update_prompt_open.store(false);
    }

    UpdaterSettings settings() {
        UpdaterSettings s;
        s.service = test::standin_target(*service_);
        s.service.connect_timeout = 2s;
        s.service.stall_time = 2s;
        s.endpoint = service_->base() + manifest_path;
        s.pubkey = ours_.pub_base64;
        s.current_version = "0.8.0";
        s.download_dir = app_.folders.state / "updates";
        s.program = data_ / "kelvora-desktop" / "versions" / "0.8.0" / "kelvora-desktop";
        s.data_dir = data_;
        return s;
    }

    // Puts a package for `version` and a manifest offering it into the stand-in's downloads.
    std::uintmax_t publish(const std::string& version, const test::MinisignPair& signer,
                           const std::string& url_version = "") {
        const std::string name = "kelvora-desktop-" + version + "-linux-x86_64.tar.gz";
        const fs::path file = downloads_ / name;
        test::write_tar_gz(file, test::program_tree(version));
        const std::string sig = test::minisign_sign(signer, file, "timestamp:1 file:" + name);
        standin::Json manifest = {
            {"version", version},
            {"notes", "fixes"},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms",
             {{"linux-x86_64",
               {{"url",
                 service_->base() + package_path(url_version.empty() ? version : url_version)},
                {"signature", sig}}}}}};
        test::write_file(downloads_ / "update.json", manifest.dump());
        return fs::file_size(file);
    }

    void cycle(const UpdaterSettings& s) {
        test::run_sync(runtime_, update_cycle(app_, s));
        shell_.drain_ui();
    }
    void cycle() { cycle(settings()); }

    // update.log without its time and version prefix.
    std::vector<std::string> log() {
        std::vector<std::string> lines;
        std::ifstream in(app_.folders.state / "logs" / "update.log");
        const std::regex prefix(R"(^\d+ v0\.8\.0 )");
        for (std::string line; std::getline(in, line);) {
            EXPECT_TRUE(std::regex_search(line, prefix)) << line;
            lines.push_back(std::regex_replace(line, prefix, ""));
        }
        return lines;
    }

    bool pending() {
        return app_.pending_update->with([](PendingUpdate& p) { return p.update.has_value(); });
    }

    fs::path root() { return data_ / "kelvora-desktop"; }

    std::size_t files_in(const fs::path& dir) {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec))
            ++n;
        return n;
    }

    test::TempDir dir_;
    fs::path keys_, downloads_, data_;
    test::MinisignPair ours_, other_;
    std::unique_ptr<standin::Service> service_;
    test::RecordingShell shell_;
    Runtime runtime_{2, 2};
    App app_{shell_, runtime_, Folders{dir_ / "config", dir_ / "state"}};
};

TEST_F(UpdateTest, CycleLogLines) {
    struct Case {
        const char* what;
        std::function<std::uintmax_t(UpdateTest&, UpdaterSettings&)> arrange;
        std::vector<std::string> lines;  // a line ending in "…" is a prefix
        bool stored;
    };
    const Case cases[] = {
        {"no network",
         [](UpdateTest&, UpdaterSettings& s) {
             s.endpoint = "https://localhost:1" + manifest_path;
             return 0;
         },
         {"check", "error: could not reach the service: …"},
         false},
        {"no manifest published",
         [](UpdateTest&, UpdaterSettings&) { return 0; },
         {"check", "error: Update manifest request failed with status: 404"},
         false},
        {"same version",
         [](UpdateTest& t, UpdaterSettings&) { return t.publish("0.8.0", t.ours_); },
         {"check", "up to date"},
         false},
        {"older version",
         [](UpdateTest& t, UpdaterSettings&) { return t.publish("0.7.9", t.ours_); },
         {"check", "up to date"},
         false},
        {"newer pre-release of the running version",
         [](UpdateTest& t, UpdaterSettings&) { return t.publish("0.8.0-rc.1", t.ours_); },
         {"check", "up to date"},
         false},
        {"malformed version",
         [](UpdateTest& t, UpdaterSettings&) { return t.publish("0.8.1.0", t.ours_); },
         {"check", "error: \"0.8.1.0\" is not a version"},
         false},
        {"0.8.1 valid",
         [](UpdateTest& t, UpdaterSettings&) { return t.publish("0.8.1", t.ours_); },
         {"check", "found 0.8.1", "downloaded {size} bytes", "asking for 0.8.1"},
         true},
        {"other key",
         [](UpdateTest& t, UpdaterSettings&) { return t.publish("0.8.1", t.other_); },
         {"check", "found 0.8.1", "error: the update is signed with another key …"},
         false},
        {"404 on the package",
         [](UpdateTest& t, UpdaterSettings&) { return t.publish("0.8.1", t.ours_, "0.8.9"); },
         {"check", "found 0.8.1", "error: Download request failed with status: 404"},
         false},
        {"package above the size cap",
         [](UpdateTest& t, UpdaterSettings& s) {
             s.max_package_bytes = 100;
             return t.publish("0.8.1", t.ours_);
         },
         {"check", "found 0.8.1", "error: the update package is larger than 100 bytes"},
         false},
        {"build key that is not a key",
         [](UpdateTest&, UpdaterSettings& s) {
             s.pubkey = "RWQ=";
             return 0;
         },
         {"check", "error: the update key …"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        update_prompt_open.store(false);
        shell_.questions.clear();
        shell_.notifications.clear();
        app_.pending_update->with([](PendingUpdate& p) { p.update.reset(); });
        fs::remove_all(app_.folders.state);
        fs::remove_all(downloads_);
        fs::create_directories(downloads_);

        UpdaterSettings s = settings();
        const std::uintmax_t size = c.arrange(*this, s);
        cycle(s);
        const auto got = log();
        ASSERT_EQ(got.size(), c.lines.size()) << ::testing::PrintToString(got);
        for (std::size_t i = 0; i < got.size(); ++i) {
            std::string want =
                std::regex_replace(c.lines[i], std::regex(R"(\{size\})"), std::to_string(size));
            if (want.ends_with("…")) {
                want.resize(want.size() - std::string("…").size());
                EXPECT_TRUE(got[i].starts_with(want)) << got[i];
            } else {
                EXPECT_EQ(got[i], want);
            }
        }
        EXPECT_EQ(pending(), c.stored);
        // Nothing but the verified package stays in the download folder.
        EXPECT_EQ(files_in(app_.folders.state / "updates"), c.stored ? 1u : 0u);
        EXPECT_EQ(shell_.questions.size(), c.stored ? 1u : 0u);
        EXPECT_EQ(shell_.notifications.size(), c.stored ? 1u : 0u);
    }
}

TEST_F(UpdateTest, AsksWithTheNotificationAndTheTwoLanguageQuestion) {
    publish("0.8.1", ours_);
    cycle();
    ASSERT_EQ(shell_.notifications.size(), 1u);
    EXPECT_EQ(shell_.notifications[0].title, "Kelvora");
    EXPECT_EQ(shell_.notifications[0].body,
              "নতুন সংস্করণ 0.8.1 প্রস্তুত — আপডেট করুন। / Update ready: Kelvora 0.8.1.");
    ASSERT_EQ(shell_.questions.size(), 1u);
    EXPECT_EQ(shell_.questions[0].title, "Kelvora — আপডেট / Update");
    EXPECT_EQ(shell_.questions[0].text,
              "Kelvora-এর নতুন সংস্করণ 0.8.1 প্রস্তুত। এখনই আপডেট করবেন? (১ মিনিটও লাগে না)\n"
              "(Yes = এখনই; No = পরে — ২ ঘণ্টা পরে আবার মনে করিয়ে দেব, অ্যাপ বন্ধ করলেও নিজেই বসে "
              "যাবে)\n\n"
              "A new version of Kelvora (0.8.1) is ready. Update now? (takes less than a minute)\n"
              "(No = later: we remind you again in 2 hours; it also installs when you close the "
              "app)");
    // The English flag plays no part in the question.
    app_.alerts->with([](Alerts& a) { a.english = true; });
    shell_.questions[0].answer(false);
    cycle();
    ASSERT_EQ(shell_.questions.size(), 2u);
    EXPECT_EQ(shell_.questions[1].text, shell_.questions[0].text);
}

TEST_F(UpdateTest, NoWaitsAndTheNextCycleAsksAgainWithoutACheck) {
    publish("0.8.1", ours_);
    cycle();
    shell_.questions.at(0).answer(false);
    EXPECT_FALSE(update_prompt_open.load());
    // A newer version appears meanwhile: the waiting one is asked about, nothing is fetched.
    publish("0.8.2", ours_);
    cycle();
    EXPECT_EQ(log(),
              (std::vector<std::string>{
                  "check", "found 0.8.1",
                  "downloaded " +
                      std::to_string(fs::file_size(app_.folders.state / "updates" /
                                                   "kelvora-desktop-0.8.1-linux-x86_64.tar.gz")) +
                      " bytes",
                  "asking for 0.8.1", "answer: later", "asking for 0.8.1"}));
    EXPECT_EQ(service_->received(manifest_path).size(), 1u);
    EXPECT_EQ(shell_.questions.size(), 2u);
    EXPECT_EQ(shell_.notifications.size(), 2u);
    EXPECT_TRUE(pending());
}

TEST_F(UpdateTest, AnOpenQuestionIsNotAskedTwice) {
    publish("0.8.1", ours_);
    cycle();
    ASSERT_EQ(shell_.questions.size(), 1u);
    cycle();  // two hours later, the question still on screen
    EXPECT_EQ(shell_.questions.size(), 1u);
    EXPECT_EQ(shell_.notifications.size(), 1u);
    EXPECT_EQ(log().back(), "asking for 0.8.1");
    EXPECT_EQ(service_->received(manifest_path).size(), 1u);
    shell_.questions[0].answer(false);
    EXPECT_EQ(log().back(), "answer: later");
}

TEST_F(UpdateTest, YesInstallsBesideTheRunningVersionAndRestarts) {
    publish("0.8.1", ours_);
    cycle();
    shell_.questions.at(0).answer(true);
    const auto lines = log();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "answer: now");
    EXPECT_EQ(lines.back(), "installed");
    EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions/0.8.1"));
    EXPECT_EQ(test::read_file(root() / "current" / "kelvora-desktop"), "#!/bin/sh\necho 0.8.1\n");
    EXPECT_TRUE(fs::exists(root() / "versions" / "0.8.0" / "kelvora-desktop"));
    EXPECT_EQ(program_to_restart(), (root() / "versions" / "0.8.1" / "kelvora-desktop").string());
    EXPECT_EQ(shell_.calls.back(), "restart");
    EXPECT_FALSE(pending());
    EXPECT_EQ(files_in(app_.folders.state / "updates"), 0u);
    // Nothing half-made is left beside the versions.
    EXPECT_EQ(files_in(root() / "versions"), 2u);
    EXPECT_EQ(files_in(root()), 2u);
}

TEST_F(UpdateTest, ExitInstallsAWaitingUpdateOnceWithoutRestart) {
    publish("0.8.1", ours_);
    cycle();
    shell_.questions.at(0).answer(false);
    install_pending_update(app_, false, settings());
    install_pending_update(app_, false, settings());
    const auto lines = log();
    EXPECT_EQ(lines.back(), "installed");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("installed")), 1);
    EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions/0.8.1"));
    EXPECT_EQ(std::count(shell_.calls.begin(), shell_.calls.end(), std::string("restart")), 0);
}

TEST_F(UpdateTest, YesAndExitRacingInstallOnce) {
    publish("0.8.1", ours_);
    cycle();
    std::thread a([&] { install_pending_update(app_, false, settings()); });
    std::thread b([&] { install_pending_update(app_, false, settings()); });
    a.join();
    b.join();
    const auto lines = log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("installed")), 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("install error"); }),
              0);
}

TEST_F(UpdateTest, InstallFailuresAreLoggedAndDropTheUpdate) {
    struct Case {
        const char* what;
        std::function<void(UpdateTest&, UpdaterSettings&)> arrange;
        const char* error_part;
    };
    const Case cases[] = {
        {"a build tree", [](UpdateTest&, UpdaterSettings& s) { s.program = "/proc/self/exe"; },
         "cannot update itself"},
        {"a system package",
         [](UpdateTest& t, UpdaterSettings& s) {
             // The same layout, but not in this user's data folder.
             s.data_dir = t.dir_ / "elsewhere";
         },
         "cannot update itself"},
        {"the package changed while it waited",
         [](UpdateTest& t, UpdaterSettings&) {
             const auto file =
                 t.app_.folders.state / "updates" / "kelvora-desktop-0.8.1-linux-x86_64.tar.gz";
             std::string bytes = test::read_file(file);
             bytes[bytes.size() / 2] ^= 0x40;
             test::write_file(file, bytes);
         },
         "does not match its signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(app_.folders.state);
        publish("0.8.1", ours_);
        cycle();
        ASSERT_TRUE(pending());
        shell_.questions.back().answer(false);
        UpdaterSettings s = settings();
        c.arrange(*this, s);
        install_pending_update(app_, true, s);
        const auto lines = log();
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().starts_with("install error: ")) << lines.back();
        EXPECT_NE(lines.back().find(c.error_part), std::string::npos) << lines.back();
        EXPECT_FALSE(pending());
        EXPECT_EQ(files_in(app_.folders.state / "updates"), 0u);
        EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions/0.8.0"));
        EXPECT_FALSE(fs::exists(root() / "versions" / "0.8.1"));
        EXPECT_EQ(std::count(shell_.calls.begin(), shell_.calls.end(), std::string("restart")), 0);
    }
    // The next cycle checks and downloads again.
    fs::remove_all(app_.folders.state);
    cycle();
    EXPECT_EQ(log().front(), "check");
    EXPECT_TRUE(pending());
    shell_.questions.back().answer(false);
}

TEST_F(UpdateTest, AStalledDownloadEndsTheCycleAndStoresNothing) {
    publish("0.8.1", ours_);
    standin::Fault stall;
    stall.mode = standin::Fault::Mode::stall;
    service_->set_fault(package_path("0.8.1"), stall);
    UpdaterSettings s = settings();
    s.service.stall_time = 1s;
    cycle(s);
    const auto lines = log();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[2].starts_with("error: could not reach the service")) << lines[2];
    EXPECT_FALSE(pending());
    EXPECT_EQ(files_in(app_.folders.state / "updates"), 0u);
    service_->clear_faults();
}

TEST(PerUserInstall, KnowsItsOwnLayoutOnly) {
    test::TempDir dir;
    const fs::path data = dir / "data";
    const fs::path program = data / "kelvora-desktop" / "versions" / "0.8.0" / "kelvora-desktop";
    test::write_file(program, "x");
    auto root = per_user_install(program, data);
    ASSERT_TRUE(root.ok()) << root.error();
    EXPECT_EQ(*root, fs::canonical(data / "kelvora-desktop"));
    // Started through the `current` link, it still knows where it is.
    fs::create_symlink("versions/0.8.0", data / "kelvora-desktop" / "current");
    EXPECT_TRUE(
        per_user_install(data / "kelvora-desktop" / "current" / "kelvora-desktop", data).ok());

    const fs::path others[] = {
        dir / "usr" / "bin" / "kelvora-desktop",
        dir / "build" / "kelvora-desktop",
        data / "kelvora-desktop" / "kelvora-desktop",
        data / "kelvora-desktop" / "versions" / "0.8.0" / "webext" / "kelvora-desktop",
        data / "kelvora-desktop" / "versions" / "0.8.0" / "other-program",
    };
    for (const auto& p : others) {
        test::write_file(p, "x");
        auto r = per_user_install(p, data);
        EXPECT_FALSE(r.ok()) << p;
        if (!r.ok()) EXPECT_NE(r.error().find("cannot update itself"), std::string::npos);
    }
    EXPECT_FALSE(per_user_install(program, dir / "other-data").ok());
}

}  // namespace
}  // namespace kv
