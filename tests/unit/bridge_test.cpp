/*
 * Tests for Dispatcher and the shell commands it carries. Each test builds a TestApp, dispatches a
 * call of window, command and argument text, and captures the reply through the callback. Decoding
 * is checked per ArgType, with exact error texts and with the handler never run on any error.
 * Further tests check replies from task commands arriving later on the UI thread, the key order of
 * JSON results, and open_web's allow list and error passing. Also covered are set_lang's exact
 * match on "en" and the names under which register_commands registers commands.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "base/config.hpp"
#include "support/test_app.hpp"

namespace kv {
namespace {

// The six commands share one handler, which counts its runs through ran, so ran must outlive the
// dispatcher. In each add, the third field is a plain handler and the fourth a task handler; one
// of them is left empty.
Dispatcher sample_dispatcher(std::atomic<int>* ran) {
    Dispatcher d;
    auto echo = [ran](App&, const CallContext&, const Args&) -> Result<Json> {
        ++*ran;
        return Json("ran");
    };
    d.add({"text", {{"email", ArgType::string}, {"password", ArgType::string}}, echo, {}});
    d.add({"maybe", {{"name", ArgType::string_or_null}}, echo, {}});
    d.add({"flag", {{"name", ArgType::string}, {"on", ArgType::boolean}}, echo, {}});
    d.add({"num", {{"paper", ArgType::number}}, echo, {}});
    d.add({"obj", {{"map", ArgType::object}}, echo, {}});
    d.add({"bytes", {{"data", ArgType::byte_array}}, echo, {}});
    return d;
}

// A null error means the command must run exactly once and reply "\"ran\"".
struct DecodeCase {
    const char* command;
    const char* args;
    const char* error;  // nullptr: the command runs
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.command << " " << c.args; }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// On any error, ran must stay 0: every argument is checked before the handler is called.
TEST_P(DecodeTest, ChecksEveryArgumentBeforeTheCommandRuns) {
    const auto& c = GetParam();
    test::TestApp t;
    std::atomic<int> ran = 0;
    auto d = sample_dispatcher(&ran);
    std::optional<Result<std::string>> reply;
    d.dispatch(t.app, {"main", c.command, c.args}, [&](Result<std::string> r) { reply = r; });
    ASSERT_TRUE(reply.has_value());
    if (c.error) {
        ASSERT_FALSE(reply->ok());
        EXPECT_EQ(reply->error(), c.error);
        EXPECT_EQ(ran, 0);
    } else {
        ASSERT_TRUE(reply->ok()) << reply->error();
        EXPECT_EQ(reply->value(), "\"ran\"");
        EXPECT_EQ(ran, 1);
    }
}

// Argument and command names are case-sensitive, so "Email" counts as missing and "Text" is
// unknown. null is not a string, while string_or_null also accepts an absent key. Byte arrays
// refuse 256 and 1.5. Errors carry the command's name as a prefix, except for an unknown command.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeTest,
    ::testing::Values(
        DecodeCase{"text", R"({"email":"a@b","password":"x"})", nullptr},
        DecodeCase{"text", R"({"email":"a@b"})", "text: missing argument `password`"},
        DecodeCase{"text", R"({"email":"a@b","password":5})",
                   "text: argument `password` must be a string"},
        DecodeCase{"text", R"({"email":null,"password":"x"})",
                   "text: argument `email` must be a string"},
        DecodeCase{"text", R"({"Email":"a","password":"x"})", "text: missing argument `email`"},
        DecodeCase{"maybe", R"({})", nullptr}, DecodeCase{"maybe", R"({"name":null})", nullptr},
        DecodeCase{"maybe", R"({"name":"x"})", nullptr},
        DecodeCase{"maybe", R"({"name":1})", "maybe: argument `name` must be a string or null"},
        DecodeCase{"flag", R"({"name":"p","on":true})", nullptr},
        DecodeCase{"flag", R"({"name":"p","on":"true"})", "flag: argument `on` must be a boolean"},
        DecodeCase{"num", R"({"paper":58})", nullptr},
        DecodeCase{"num", R"({"paper":"58"})", "num: argument `paper` must be a number"},
        DecodeCase{"obj", R"({"map":{"k":"v"}})", nullptr},
        DecodeCase{"obj", R"({"map":[]})", "obj: argument `map` must be an object"},
        DecodeCase{"bytes", R"({"data":[0,27,255]})", nullptr},
        DecodeCase{"bytes", R"({"data":[256]})",
                   "bytes: argument `data` must be an array of byte values"},
        DecodeCase{"bytes", R"({"data":[1.5]})",
                   "bytes: argument `data` must be an array of byte values"},
        DecodeCase{"text", R"([1,2])", "text: the arguments must be an object"},
        DecodeCase{"text", R"({"email":)", "text: the arguments are not valid JSON"},
        DecodeCase{"Text", R"({})", "unknown command: Text"},
        DecodeCase{"", R"({})", "unknown command: "}));

// slow waits up to 5 s on the gate, and if nothing arrives it replies -1. fast was dispatched
// second but settles first, which shows that task commands overlap. Both replies arrive only while
// run_ui_until pumps the UI thread.
TEST(Dispatcher, TaskCommandsSettleLaterOnTheUiThreadAndMayOverlap) {
    test::TestApp t;
    Dispatcher d;
    auto gate = OneShot<int>::make();
    d.add({"slow", {}, {}, [gate](App&, CallContext, Args) -> Task<Result<Json>> {
               auto v = co_await gate->receive(std::chrono::seconds(5));
               co_return Json(v.value_or(-1));
           }});
    d.add({"fast", {}, {}, [](App&, CallContext, Args) -> Task<Result<Json>> {
               co_return Json("fast");
           }});
    std::vector<std::string> replies;
    d.dispatch(t.app, {"main", "slow", "{}"},
               [&](Result<std::string> r) { replies.push_back(*r); });
    d.dispatch(t.app, {"main", "fast", "{}"},
               [&](Result<std::string> r) { replies.push_back(*r); });
    EXPECT_TRUE(replies.empty()) << "task commands never settle inside the dispatcher";
    ASSERT_TRUE(t.shell.run_ui_until([&] { return replies.size() == 1; }));
    EXPECT_EQ(replies[0], "\"fast\"");
    gate->send(7);
    ASSERT_TRUE(t.shell.run_ui_until([&] { return replies.size() == 2; }));
    EXPECT_EQ(replies[1], "7");
}

// The result is dumped in insertion order, not sorted by key.
TEST(Dispatcher, KeyOrderOfResultsSurvives) {
    test::TestApp t;
    Dispatcher d;
    d.add({"answer",
           {},
           [](App&, const CallContext&, const Args&) -> Result<Json> {
               Json j;
               j["ok"] = false;
               j["code"] = "wrong";
               j["msg_bn"] = "";
               j["msg_en"] = "";
               j["url"] = nullptr;
               return j;
           },
           {}});
    std::string text;
    d.dispatch(t.app, {"main", "answer", "{}"}, [&](Result<std::string> r) { text = *r; });
    EXPECT_EQ(text, R"({"ok":false,"code":"wrong","msg_bn":"","msg_en":"","url":null})");
}

struct OpenWebCase {
    const char* path;
    bool allowed;
};

void PrintTo(const OpenWebCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class OpenWebTest : public ::testing::TestWithParam<OpenWebCase> {};

// When allowed, open_web returns JSON null and the shell opens exactly config::service_base
// followed by the path. Otherwise it returns "not allowed" and nothing is opened.
TEST_P(OpenWebTest, OpensOnlyTheListedServicePages) {
    test::TestApp t;
    auto r = open_web(t.app, GetParam().path);
    if (GetParam().allowed) {
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(r->is_null());
        ASSERT_EQ(t.shell.opened_urls.size(), 1u);
        EXPECT_EQ(t.shell.opened_urls[0], std::string(config::service_base) + GetParam().path);
    } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "not allowed");
        EXPECT_TRUE(t.shell.opened_urls.empty());
    }
}

// Only exact paths pass. A missing leading slash, a trailing slash, a change of case, a query or a
// leading "//" is refused.
INSTANTIATE_TEST_SUITE_P(
    Paths, OpenWebTest,
    ::testing::Values(OpenWebCase{"/get-started", true}, OpenWebCase{"/password/reset", true},
                      OpenWebCase{"/forgot-password", true}, OpenWebCase{"/contact", true},
                      OpenWebCase{"/", true}, OpenWebCase{"/admin", false},
                      OpenWebCase{"get-started", false}, OpenWebCase{"/get-started/", false},
                      OpenWebCase{"/GET-STARTED", false}, OpenWebCase{"", false},
                      OpenWebCase{"//evil.example", false}, OpenWebCase{"/contact?x=1", false}));

// The shell's own error text is returned unchanged.
TEST(OpenWeb, PassesTheOpenersErrorOn) {
    test::TestApp t;
    t.shell.fail_open_url = true;
    auto r = open_web(t.app, "/contact");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no handler for this address");
}

TEST(SetLang, OnlyExactlyEnMeansEnglish) {
    test::TestApp t;
    std::atomic<int> unused = 0;
    (void)unused;
    // "en" alternates with the other values, so each non-"en" value must switch English off again
    // rather than leave it as it was.
    for (auto [lang, english] : std::vector<std::pair<std::string, bool>>{{"en", true},
                                                                          {"bn", false},
                                                                          {"en", true},
                                                                          {"EN", false},
                                                                          {"en", true},
                                                                          {"en-US", false},
                                                                          {"en", true},
                                                                          {"", false}}) {
        set_lang(t.app, lang);
        EXPECT_EQ(t.app.alerts->snapshot().english, english) << "lang \"" << lang << "\"";
    }
}

// set_lang answers "null" and takes effect. The missing-path error shows open_web is registered
// with its argument list. A name that was never registered fails.
TEST(Commands, ShellCommandsAreRegisteredByTheirExactNames) {
    test::TestApp t;
    Dispatcher d;
    register_commands(d);
    std::optional<Result<std::string>> reply;
    d.dispatch(t.app, {"main", "set_lang", R"({"lang":"en"})"},
               [&](Result<std::string> r) { reply = r; });
    ASSERT_TRUE(reply && reply->ok());
    EXPECT_EQ(reply->value(), "null");
    EXPECT_TRUE(t.app.alerts->snapshot().english);
    d.dispatch(t.app, {"main", "open_web", R"({})"}, [&](Result<std::string> r) { reply = r; });
    EXPECT_EQ(reply->error(), "open_web: missing argument `path`");
    d.dispatch(t.app, {"main", "no_such_command", R"({})"},
               [&](Result<std::string> r) { reply = r; });
    EXPECT_FALSE(reply->ok());
}

}  // namespace
}  // namespace kv
