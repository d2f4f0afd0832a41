// One answer or file nested far too deeply must cost that answer or file only: every reader of
// service answers and of our own files gets one 100,000 levels deep (about 200 KB, which would
// overflow the stack of any recursive copy, print or comparison) and must end in a clear error.
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "alerts/pulse.hpp"
#include "base/config.hpp"
#include "kot/poll_answer.hpp"
#include "kot/stations.hpp"
#include "platform/window_state.hpp"
#include "printing/print_cfg.hpp"
#include "session/session.hpp"
#include "standin/standin.hpp"
#include "support/standin_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "update/engine.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

std::string nested(std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

const std::string deep = nested(100000);

std::string base64(const std::string& in) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v =
            (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        for (int k = 18; k >= 0; k -= 6) out += abc[(v >> k) & 63];
    }
    if (i + 1 == in.size()) {
        const unsigned v = (unsigned char)in[i] << 16;
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// A minisign public key file (any key will do: nothing is verified here), as the build gives it.
std::string some_update_key() {
    const std::string key = "Ed" + std::string(8, '\x01') + std::string(32, '\x02');
    return base64("untrusted comment: minisign public key\n" + base64(key) + "\n");
}

TEST(ParseJson, DepthTable) {
    struct Case {
        std::string text;
        std::string error;  // "" when it reads
    };
    const std::vector<Case> cases = {
        {nested(json_depth_cap, "1"), ""},
        {nested(json_depth_cap + 1, "1"), "the answer is nested too deeply"},
        {deep, "the answer is nested too deeply"},
        {R"({"a":")" + std::string(1000, '[') + R"("})", ""},  // brackets inside a string
        {R"({"a":"\")" + std::string(1000, '{') + R"("})", ""},
        {"{\"a\":", "the answer is not JSON"},
        {"", "the answer is not JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        auto r = parse_json(c.text, "the answer");
        EXPECT_EQ(r.ok() ? "" : r.error(), c.error);
    }
}

// Readers that take text: each says the document is too deep, or treats it as unreadable.
TEST(ParseJson, EveryReaderRefusesADeepDocument) {
    auto stations = parse_stations(R"({"shop":1,"stations":)" + deep + "}");
    ASSERT_FALSE(stations.ok());
    EXPECT_EQ(stations.error(), "the station list is nested too deeply");

    EXPECT_TRUE(read_service_json(R"({"orders":)" + deep + "}").is_discarded());
    EXPECT_FALSE(read_service_json(R"({"orders":)" + nested(10) + "}").is_discarded());

    auto poll = read_poll_answer(R"({"jobs":[],"extra":)" + deep + "}");
    ASSERT_FALSE(poll.ok());
    EXPECT_EQ(poll.error(), "the print job list is nested too deeply");

    // Settings: a deep value under a key the file may carry is no settings file at all; a
    // shallow one is skipped as any unknown key is.
    const std::string settings = R"({"receipt":"Counter","shop":7,"extra":)";
    EXPECT_EQ(parse_print_cfg(settings + deep + "}"), PrintCfg{});
    EXPECT_EQ(parse_print_cfg(settings + nested(20) + "}").shop, 7u);
}

TEST(ParseJson, WindowStateFileNestedTooDeeply) {
    test::TempDir dir;
    const auto file = dir / ".window-state.json";
    {
        std::ofstream out(file);
        out << R"({"main":{"width":900,"height":700},"x":)" << deep << "}";
    }
    WindowStateStore store(file);
    store.load();
    EXPECT_FALSE(store.get("main").has_value());
    {
        std::ofstream out(file);
        out << R"({"main":{"width":900,"height":700},"x":)" << nested(10) << "}";
    }
    store.load();
    ASSERT_TRUE(store.get("main").has_value());
    EXPECT_EQ(store.get("main")->width, 900);
}

// Answers of the service over HTTPS: the sign-in answer and the update manifest.
class DeepAnswers : public ::testing::Test {
  public:
    void SetUp() override {
        if (config::standin_ca_file.empty()) GTEST_SKIP() << "needs a test build";
        service_ = test::make_standin("unit-test-control-secret");
        ASSERT_TRUE(service_->start()) << service_->error();
        target_ = test::standin_target(*service_);
        target_.connect_timeout = 2s;
        target_.stall_time = 2s;
    }
    void TearDown() override { t_.runtime.stop(); }

    void answer_with(const std::string& path, std::string body) {
        standin::Fault f;
        f.mode = standin::Fault::Mode::answer;
        f.body = std::move(body);
        service_->set_fault(path, f);
    }

    test::TestApp t_;
    std::unique_ptr<standin::Service> service_;
    ServiceTarget target_;
};

TEST_F(DeepAnswers, SignInAnswerIsUnreadableNotACrash) {
    answer_with("/desktop/api/login", R"({"ok":true,"enter_url":)" + deep + "}");
    auto done = std::make_shared<std::promise<Result<Json>>>();
    auto result = done->get_future();
    t_.runtime.spawn([](App& app, ServiceTarget target,
                        std::shared_ptr<std::promise<Result<Json>>> p) -> Task<void> {
        p->set_value(co_await login(app, "a@b.test", "pw", target));
    }(t_.app, target_, done));
    ASSERT_TRUE(t_.shell.run_ui_until(
        [&] { return result.wait_for(0s) == std::future_status::ready; }, 30000));
    auto r = result.get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["ok"], false);
    EXPECT_EQ((*r)["code"], "error");
}

TEST_F(DeepAnswers, UpdateManifestIsAnErrorNotACrash) {
    const std::string path = "/downloads/desktop/update.json";
    answer_with(path, R"({"version":"9.9.9","notes":)" + deep + "}");
    UpdaterSettings s;
    s.service = target_;
    s.endpoint = service_->base() + path;
    s.current_version = "0.8.0";
    s.pubkey = some_update_key();
    s.download_dir = t_.dir / "updates";
    auto updater = make_updater(s);
    ASSERT_TRUE(updater.ok()) << updater.error();
    auto found = (*updater)->check();
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), "the update manifest is nested too deeply");
}

}  // namespace
}  // namespace kv
