// The update cycle, the question and the install, with the real engine against the in-process
// stand-in service over HTTPS, packages signed by the minisign tool, and a per-user install laid
// out in a temp folder.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <asio/post.hpp>

#include <sodium.h>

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
#include "update/per_user.hpp"
#include "update/update_task.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string manifest_path = "/downloads/desktop/update.json";
// The server path of the file that package_name names. The "404 on the package" case aims the
// manifest at one that does not exist.
std::string package_path(const std::string& v) {
    return "/downloads/desktop/kelvora-desktop-" + v + "-linux-x86_64.tar.gz";
}

class UpdateTest : public ::testing::Test {
  public:
    void SetUp() override {
        if (config::standin_ca_file.empty()) GTEST_SKIP() << "needs a test build";
        if (!test::have_minisign()) GTEST_SKIP() << "needs the minisign tool";
        // These flags are process-wide, so a value left by an earlier test would change whether
        // questions or refusal lines appear.
        update_prompt_open.store(false);
        update_refusal_logged.store(false);
        keys_ = dir_ / "keys";
        fs::create_directories(keys_);
        ours_ = test::make_minisign_key(keys_, "ours");
        other_ = test::make_minisign_key(keys_, "other");
        downloads_ = dir_ / "downloads";
        fs::create_directories(downloads_);
        standin::Options o;
        // The server certificate and key are taken from the folder that holds the CA file.
        const auto certs = fs::path(std::string(config::standin_ca_file)).parent_path();
        o.cert_file = (certs / "server.pem").string();
        o.key_file = (certs / "server.key").string();
        o.secret = "unit-test-control-secret";
        o.downloads_dir = downloads_.string();
        service_ = std::make_unique<standin::Service>(o);
        ASSERT_TRUE(service_->start()) << service_->error();

        data_ = dir_ / "data";
        const fs::path root = data_ / "kelvora-desktop";
        // The layout per_user_install accepts:
        // <data>/kelvora-desktop/versions/<version>/kelvora-desktop, with `current` naming one
        // version folder relatively.
        fs::create_directories(root / "versions" / "0.8.0");
        test::write_file(root / "versions" / "0.8.0" / "kelvora-desktop", "#!/bin/sh\n");
        fs::permissions(root / "versions" / "0.8.0" / "kelvora-desktop", fs::perms(0755));
        fs::create_symlink("versions/0.8.0", root / "current");
    }

    void TearDown() override {
        // The runtime is stopped before the members are destroyed, so no task still running uses
        // app_ or service_.
        runtime_.stop();
        update_prompt_open.store(false);
        update_refusal_logged.store(false);
    }

    // Settings for a 0.8.0 install whose program is inside the per-user layout and whose key is
    // ours_. The cases change single fields of a copy.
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

    static std::string package_name(const std::string& version) {
        return "kelvora-desktop-" + version + "-linux-x86_64.tar.gz";
    }

    // A manifest offering `version`, its package at `url_version`'s address.
    void offer(const std::string& version, const std::string& signature,
               const std::string& url_version = "") {
        standin::Json manifest = {
            {"version", version},
            {"notes", "fixes"},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms",
             {{"linux-x86_64",
               {{"url",
                 service_->base() + package_path(url_version.empty() ? version : url_version)},
                {"signature", signature}}}}}};
        test::write_file(downloads_ / "update.json", manifest.dump());
    }

    // Puts a package for `version` and a manifest offering it into the stand-in's downloads.
    std::uintmax_t publish(const std::string& version, const test::MinisignPair& signer,
                           const std::string& url_version = "") {
        const fs::path file = downloads_ / package_name(version);
        test::write_tar_gz(file, test::program_tree(version));
        // The trusted comment names the package file, which the updater compares with the offered
        // package's name.
        offer(version,
              test::minisign_sign(signer, file, "timestamp:1 file:" + package_name(version)),
              url_version);
        return fs::file_size(file);
    }

    // The signature of a genuine package for `version`, with `comment` as its trusted comment.
    std::string genuine_signature(const std::string& version, const std::string& comment) {
        const fs::path file = downloads_ / package_name(version);
        test::write_tar_gz(file, test::program_tree(version));
        return test::minisign_sign(ours_, file, comment);
    }

    // The signature file's line `index` replaced.
    static std::string with_line(const std::string& sig_b64, std::size_t index,
                                 const std::string& line) {
        std::istringstream in(test::unbase64(sig_b64));
        std::string out;
        std::size_t i = 0;
        for (std::string l; std::getline(in, l); ++i) out += (i == index ? line : l) + "\n";
        return test::base64(out);
    }
    static std::string line_of(const std::string& sig_b64, std::size_t index) {
        std::istringstream in(test::unbase64(sig_b64));
        std::string l;
        for (std::size_t i = 0; i <= index; ++i) std::getline(in, l);
        return l;
    }

    // Runs one update_cycle to its end on runtime_, then drains the UI queue so that questions and
    // notifications posted there reach shell_.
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

    // Reads the shared PendingUpdate through its with() accessor instead of touching it directly.
    bool pending() {
        return app_.pending_update->with([](PendingUpdate& p) { return p.update.has_value(); });
    }

    fs::path root() { return data_ / "kelvora-desktop"; }

    // True once the shell has recorded a "restart" call.
    bool restarted() {
        return std::count(shell_.calls.begin(), shell_.calls.end(), std::string("restart")) > 0;
    }

    // Counts entries without throwing. A missing folder sets ec and counts as 0, which is what the
    // cleanup checks rely on.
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
    // runtime_ and shell_ are declared before app_ because members are built in declaration order
    // and app_ keeps references to both.
    Runtime runtime_{2, 2};
    App app_{shell_, runtime_, Folders{dir_ / "config", dir_ / "state"}};
};

// Each case arranges the service or the settings, runs one cycle and compares update.log line by
// line. It then checks whether an update was stored and asked about.
TEST_F(UpdateTest, CycleLogLines) {
    struct Case {
        const char* what;
        std::function<std::uintmax_t(UpdateTest&, UpdaterSettings&)> arrange;
        // Whether the cycle should end with an update pending, one kept package, one question and
        // one notification.
        std::vector<std::string> lines;  // a line ending in "…" is a prefix
        bool stored;
    };
    const Case cases[] = {
        {"no network",
         [](UpdateTest&, UpdaterSettings& s) {
             // Port 1 on localhost stands for an unreachable service. Only the start of the error
             // is compared, since the rest comes from the network layer.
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
             // A 100-byte cap that any package exceeds, so the size check itself is what fails.
             s.max_package_bytes = 100;
             return t.publish("0.8.1", t.ours_);
         },
         {"check", "found 0.8.1", "error: the update package is larger than 100 bytes"},
         false},
        {"signed for another version's package",
         [](UpdateTest& t, UpdaterSettings&) {
             // A genuine 0.8.0 package and its signature, offered as 0.8.1.
             const auto sig =
                 t.genuine_signature("0.8.0", "timestamp:1 file:" + package_name("0.8.0"));
             // The file is now served under the 0.8.1 name, but its trusted comment still names
             // the 0.8.0 package.
             fs::rename(t.downloads_ / package_name("0.8.0"), t.downloads_ / package_name("0.8.1"));
             t.offer("0.8.1", sig);
             return 0;
         },
         {"check", "found 0.8.1",
          "error: the update's signature was made for kelvora-desktop-0.8.0-linux-x86_64.tar.gz, "
          "not for kelvora-desktop-0.8.1-linux-x86_64.tar.gz"},
         false},
        {"signed with a comment naming no package",
         [](UpdateTest& t, UpdaterSettings&) {
             t.offer("0.8.1", t.genuine_signature("0.8.1", "timestamp:1"));
             return 0;
         },
         {"check", "found 0.8.1", "error: the update's signature names no package …"},
         false},
        {"trusted comment changed to name the offered version",
         [](UpdateTest& t, UpdaterSettings&) {
             const auto sig =
                 t.genuine_signature("0.8.1", "timestamp:1 file:" + package_name("0.8.0"));
             // The signature covers a comment naming 0.8.0. Swapping in a line naming 0.8.1 leaves
             // the global signature over the old comment, so verification must fail.
             t.offer(
                 "0.8.1",
                 with_line(sig, 2, "trusted comment: timestamp:1 file:" + package_name("0.8.1")));
             return 0;
         },
         {"check", "found 0.8.1",
          "error: the update's trusted comment does not match its signature"},
         false},
        {"relabelled to the legacy form, serving the package's digest",
         [](UpdateTest& t, UpdaterSettings&) {
             const auto sig =
                 t.genuine_signature("0.8.1", "timestamp:1 file:" + package_name("0.8.1"));
             const std::string package = test::read_file(t.downloads_ / package_name("0.8.1"));
             // Serves the BLAKE2b digest of the package in place of the package. The signature
             // line is then relabelled to the legacy form, and the client must refuse it by that
             // label.
             std::string digest(crypto_generichash_BYTES_MAX, '\0');
             crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                                reinterpret_cast<const unsigned char*>(package.data()),
                                package.size(), nullptr, 0);
             test::write_file(t.downloads_ / package_name("0.8.1"), digest);
             std::string line = test::unbase64(line_of(sig, 1));
             // Byte 1 of the decoded signature line is changed to 'd', which the case name calls
             // the legacy form. The key and signature bytes after it are untouched.
             line[1] = 'd';
             t.offer("0.8.1", with_line(sig, 1, test::base64(line)));
             return 0;
         },
         {"check", "found 0.8.1",
          "error: the update's signature is malformed: the legacy signature form, not a "
          "package's"},
         false},
        {"build key that is not a key",
         [](UpdateTest&, UpdaterSettings& s) {
             // A base64 string that is not a usable key, so the cycle fails on the key before any
             // network request.
             s.pubkey = "RWQ=";
             return 0;
         },
         {"check", "error: the update key …"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture persists across cases, so prompt state, shell records, the pending update,
        // logs, downloads and the service's request record are reset by hand.
        update_prompt_open.store(false);
        shell_.questions.clear();
        shell_.notifications.clear();
        app_.pending_update->with([](PendingUpdate& p) { p.update.reset(); });
        fs::remove_all(app_.folders.state);
        fs::remove_all(downloads_);
        fs::create_directories(downloads_);
        service_->clear_received();

        UpdaterSettings s = settings();
        // arrange returns the published package's size, or 0 when the expected lines use no
        // {size}.
        const std::uintmax_t size = c.arrange(*this, s);
        cycle(s);
        const auto got = log();
        ASSERT_EQ(got.size(), c.lines.size()) << ::testing::PrintToString(got);
        for (std::size_t i = 0; i < got.size(); ++i) {
            std::string want =
                std::regex_replace(c.lines[i], std::regex(R"(\{size\})"), std::to_string(size));
            // The ellipsis is more than one byte, so its own std::string size is cut off before
            // the prefix comparison.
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
        // A label that cannot be right costs no download.
        for (const char* early : {"made for", "names no package", "legacy"}) {
            if (c.lines.back().find(early) != std::string::npos) {
                EXPECT_TRUE(service_->received(package_path("0.8.1")).empty());
            }
        }
    }
}

// Checks the notification and the question text, both in two languages. It then shows that the
// text stays the same after the alert's English flag is set.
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
    // Answering No closes the question, so the next cycle may ask again.
    shell_.questions[0].answer(false);
    cycle();
    ASSERT_EQ(shell_.questions.size(), 2u);
    EXPECT_EQ(shell_.questions[1].text, shell_.questions[0].text);
}

// A waiting update is asked about again without a new manifest request, even when a newer version
// has been published since.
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
    // Only one manifest request was made across both cycles.
    EXPECT_EQ(service_->received(manifest_path).size(), 1u);
    EXPECT_EQ(shell_.questions.size(), 2u);
    EXPECT_EQ(shell_.notifications.size(), 2u);
    EXPECT_TRUE(pending());
}

// While a question is on screen, a second cycle adds no question, no notification and no manifest
// request.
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

// Yes installs 0.8.1 beside 0.8.0, switches `current` to it and restarts. The downloaded package
// is removed and no leftovers remain beside the versions.
TEST_F(UpdateTest, YesInstallsBesideTheRunningVersionAndRestarts) {
    publish("0.8.1", ours_);
    cycle();
    shell_.questions.at(0).answer(true);
    ASSERT_TRUE(shell_.run_ui_until([&] { return restarted(); }));
    const auto lines = log();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "answer: now");
    EXPECT_EQ(lines.back(), "installed");
    EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions/0.8.1"));
    EXPECT_EQ(test::read_file(root() / "current" / "kelvora-desktop"), "#!/bin/sh\necho 0.8.1\n");
    EXPECT_TRUE(fs::exists(root() / "versions" / "0.8.0" / "kelvora-desktop"));
    EXPECT_EQ(program_to_restart(), (root() / "versions" / "0.8.1" / "kelvora-desktop").string());
    EXPECT_FALSE(pending());
    EXPECT_EQ(files_in(app_.folders.state / "updates"), 0u);
    // Nothing half-made is left beside the versions.
    EXPECT_EQ(files_in(root() / "versions"), 2u);
    // The root must hold only `versions` and `current`, so no temporary link or folder is left
    // there.
    EXPECT_EQ(files_in(root()), 2u);
}

// Shows that answering Yes returns while the install waits for the blocking pool. The restart
// still happens only on the UI thread.
TEST_F(UpdateTest, YesInstallsOffTheThreadThatAnswered) {
    publish("0.8.1", ours_);
    cycle();
    // Both threads of the blocking pool are busy: an install that waits for one cannot have run
    // on the answering thread.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < 2; ++i) {
        // Two tasks that wait on one shared future keep both blocking-pool threads busy until
        // release is set.
        asio::post(runtime_.blocking_pool(), [released] { released.wait(); });
    }
    auto answered = std::async(std::launch::async, [&] { shell_.questions.at(0).answer(true); });
    // The answer must return within 10s, and the release runs before the assert so that the pool
    // is freed even when the assert fails.
    const bool returned = answered.wait_for(10s) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(returned) << "the answer blocked";
    EXPECT_EQ(log().back(), "answer: now");
    // The install cannot have run yet, since no pool thread was free.
    EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions/0.8.0"));

    // Released, it installs; the restart waits for the UI thread.
    const auto installed = [&] { return !log().empty() && log().back() == "installed"; };
    // Polls up to 1000 times at 10ms, about 10s in all, for the "installed" line.
    for (int i = 0; i < 1000 && !installed(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(installed());
    EXPECT_FALSE(restarted());
    EXPECT_TRUE(shell_.run_ui_until([&] { return restarted(); }));
}

// Calling install_pending_update with false twice installs only once, and no restart is recorded.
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

// Two threads install the same waiting update at once. Exactly one "installed" line appears and
// neither thread logs an install error.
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

// Each case makes the install fail after the update is stored. The failure must be logged, the
// update and its download dropped, and the running version left in place.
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
             // Flips one bit in the middle of the stored package, so it no longer matches the
             // signature checked at install.
             bytes[bytes.size() / 2] ^= 0x40;
             test::write_file(file, bytes);
         },
         "does not match its signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the state folder clears the previous case's log and downloads.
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

// A copy outside the per-user layout makes no request at all and logs its refusal once across two
// cycles.
TEST_F(UpdateTest, ACopyOutsideThePerUserInstallFetchesNothingAndSaysWhyOnce) {
    publish("0.8.1", ours_);
    struct Case {
        const char* what;
        std::function<void(UpdaterSettings&)> arrange;
    };
    const Case cases[] = {
        {"a build tree", [](UpdaterSettings& s) { s.program = "/proc/self/exe"; }},
        {"the layout in another user's data folder",
         [this](UpdaterSettings& s) { s.data_dir = dir_ / "elsewhere"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // update_refusal_logged is process-wide, so it is reset for each case to let each one log
        // its single line.
        update_refusal_logged.store(false);
        fs::remove_all(app_.folders.state);
        service_->clear_received();
        UpdaterSettings s = settings();
        c.arrange(s);
        cycle(s);
        cycle(s);  // two hours later
        const auto lines = log();
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        EXPECT_TRUE(
            lines[0].starts_with("error: this copy of Kelvora Desktop cannot update itself"))
            << lines[0];
        EXPECT_TRUE(service_->received().empty());
        EXPECT_FALSE(pending());
        EXPECT_TRUE(shell_.questions.empty());
        EXPECT_TRUE(shell_.notifications.empty());
    }
}

// A version folder that already exists and is running is kept when an unpack fails halfway, and is
// replaced whole by a complete package.
TEST_F(UpdateTest, AVersionFolderThereAlreadyIsReplacedOnlyByAWholeTree) {
    // install.sh put 0.8.1 in place while 0.8.0 ran on: `current` names it.
    const fs::path by_hand = root() / "versions" / "0.8.1";
    test::write_file(by_hand / "kelvora-desktop", "#!/bin/sh\necho by hand\n");
    fs::permissions(by_hand / "kelvora-desktop", fs::perms(0755));
    fs::remove(root() / "current");
    fs::create_symlink("versions/0.8.1", root() / "current");

    // A package that is signed but cut short: its unpack fails halfway.
    const fs::path file = downloads_ / package_name("0.8.1");
    test::write_tar_gz(file, test::program_tree("0.8.1"));
    const std::string whole = test::read_file(file);
    // The file is cut to two thirds before signing, so the signature matches and only the unpack
    // can fail.
    test::write_file(file, whole.substr(0, whole.size() * 2 / 3));
    offer("0.8.1", test::minisign_sign(ours_, file, "file:" + package_name("0.8.1")));
    cycle();
    ASSERT_TRUE(pending());
    shell_.questions.at(0).answer(false);
    install_pending_update(app_, false, settings());
    EXPECT_TRUE(log().back().starts_with("install error: ")) << log().back();
    // The failed install left `current`, the hand-made program and the version count untouched.
    EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions/0.8.1"));
    EXPECT_EQ(test::read_file(root() / "current" / "kelvora-desktop"), "#!/bin/sh\necho by hand\n");
    EXPECT_EQ(files_in(root() / "versions"), 2u);

    // A whole package takes its place in one swap.
    publish("0.8.1", ours_);
    cycle();
    // The second question belongs to the republished whole package.
    shell_.questions.at(1).answer(false);
    install_pending_update(app_, false, settings());
    EXPECT_EQ(log().back(), "installed");
    EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions/0.8.1"));
    EXPECT_EQ(test::read_file(root() / "current" / "kelvora-desktop"), "#!/bin/sh\necho 0.8.1\n");
    EXPECT_EQ(files_in(root() / "versions"), 2u);
    EXPECT_EQ(files_in(root()), 2u);
}

// Installing 0.9.0 keeps the new version, the version `current` named before (0.8.5) and the
// running one (0.8.0). 0.7.0 is removed.
TEST_F(UpdateTest, KeepsTheNewVersionThePreviousOneAndTheRunningOne) {
    for (const char* v : {"0.7.0", "0.8.5"}) {
        test::write_file(root() / "versions" / v / "kelvora-desktop", "#!/bin/sh\n");
    }
    fs::remove(root() / "current");
    fs::create_symlink("versions/0.8.5", root() / "current");
    // A running install.sh's own staging folder is its own to clear.
    test::write_file(root() / "versions" / ".0.9.0.new.AbCdEf" / "kelvora-desktop", "x");
    publish("0.9.0", ours_);
    cycle();
    shell_.questions.at(0).answer(false);
    install_pending_update(app_, false, settings());
    EXPECT_EQ(log().back(), "installed");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(root() / "versions")) {
        left.insert(e.path().filename().string());
    }
    EXPECT_EQ(left, (std::set<std::string>{"0.8.0", "0.8.5", "0.9.0", ".0.9.0.new.AbCdEf"}));
    EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions/0.9.0"));
}

// prepare_updates removes the leftovers named in `ours` and the dot-named `current` link. It keeps
// the files in `others` and leaves `current` as it was.
TEST_F(UpdateTest, TheFirstCycleClearsWhatEarlierRunsLeft) {
    const fs::path updates = app_.folders.state / "updates";
    const std::vector<fs::path> ours = {
        updates / ".kelvora-desktop-0.8.1-linux-x86_64.tar.gz.k3j4h5g6f7.part",
        updates / "kelvora-desktop-0.8.1-linux-x86_64.tar.gz",
        root() / "versions" / ".incoming-0.8.1-a1b2c3d4e5" / "kelvora-desktop",
        root() / "versions" / ".old-a1b2c3d4e5" / "kelvora-desktop",
    };
    for (const auto& f : ours) test::write_file(f, "left behind");
    fs::create_symlink("versions/0.8.0", root() / ".current-a1b2c3d4e5");
    const std::vector<fs::path> others = {
        updates / "notes.txt",
        root() / "versions" / ".0.8.1.new.AbCdEf" / "kelvora-desktop",
        root() / "versions" / "0.8.0" / "kelvora-desktop",
    };
    for (const auto& f : others) {
        // The 0.8.0 program already exists from SetUp, so it is not overwritten.
        if (!fs::exists(f)) test::write_file(f, "mine");
    }
    test::run_sync(runtime_, prepare_updates(app_, settings()));
    for (const auto& f : ours) {
        EXPECT_FALSE(fs::exists(f)) << f;
        // The dot-named folders holding leftovers must be gone too. `updates` itself does not
        // start with '.', so it may stay.
        EXPECT_FALSE(fs::exists(f.parent_path()) && f.parent_path().filename().string()[0] == '.')
            << f.parent_path();
    }
    EXPECT_FALSE(fs::is_symlink(root() / ".current-a1b2c3d4e5"));
    for (const auto& f : others) EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions/0.8.0"));
}

// A stalled package download ends the cycle with an unreachable-service error after the 1s stall
// time. Nothing is stored.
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

// per_user_install accepts only a program at versions/<version>/kelvora-desktop under
// <data>/kelvora-desktop, and returns that root in canonical form.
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

    // Rejected examples: a program outside the data folder, one directly at the root, one a folder
    // too deep, and one with another name.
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
    // The right layout under a different data folder is refused too.
    EXPECT_FALSE(per_user_install(program, dir / "other-data").ok());
}

}  // namespace
}  // namespace kv
