// Messages posted to the bridge, as hostile as a page could make them: the size and nesting caps,
// the envelope, and a ticket picture's worth of arguments handed on without being copied.
#include "platform/bridge_message.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "shell/bridge.hpp"
#include "support/test_app.hpp"

namespace kv {
namespace {

// nested(2) is "[[1]]": the inner text sits inside depth levels of arrays.
std::string nested(std::size_t depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Puts args into a call envelope whose command is always "x".
std::string call_with(const std::string& args) {
    return R"({"cmd":"x","args":)" + args + "}";
}

// When error is set, the read must fail with exactly that text. Otherwise command and args_dump
// are compared.
struct MessageCase {
    const char* what;
    std::string text;
    const char* error;              // nullptr: read
    const char* command = nullptr;  // when read
    std::string args_dump;          // when read
};

// Lets gtest name a case by its label instead of printing its text, which can be 400 KB.
void PrintTo(const MessageCase& c, std::ostream* os) {
    *os << c.what;
}

class BridgeMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(BridgeMessage, ReadsOnlyWhatIsSafeToRead) {
    const auto& c = GetParam();
    // The args dump is compared as text, so the order of keys and the exact UTF-8 bytes must
    // survive the read.
    auto call = read_bridge_message(c.text);
    if (c.error) {
        ASSERT_FALSE(call.ok());
        EXPECT_EQ(call.error(), c.error);
        return;
    }
    ASSERT_TRUE(call.ok()) << call.error();
    EXPECT_EQ(call->command, c.command);
    ASSERT_TRUE(call->args.has_value());
    EXPECT_EQ(call->args->dump(), c.args_dump);
}

// Error texts that are shared by several rows of the table.
const char* deep = "the message is nested too deeply";
const char* not_call = "the message is not a call";

// The envelope object counts as one level. nested(bridge_depth_cap - 1) inside it is read, while
// nested(bridge_depth_cap) is refused, so the total depth allowed equals the cap. The two string
// cases show that brackets inside a string, including after an escaped quote, do not count toward
// depth.
INSTANTIATE_TEST_SUITE_P(
    Table, BridgeMessage,
    ::testing::Values(
        MessageCase{"a call", R"({"cmd":"login","args":{"email":"a","password":"b"}})", nullptr,
                    "login", R"({"email":"a","password":"b"})"},
        MessageCase{"key order kept", R"({"args":{"z":1,"a":2},"cmd":"c"})", nullptr, "c",
                    R"({"z":1,"a":2})"},
        MessageCase{"no arguments", R"({"cmd":"start"})", nullptr, "start", "{}"},
        MessageCase{"Bengali", R"({"cmd":"set_lang","args":{"lang":"বাংলা"}})", nullptr, "set_lang",
                    R"({"lang":"বাংলা"})"},
        MessageCase{"200,000 brackets (400 KB)", call_with(nested(200000)), deep},
        MessageCase{"deep objects", call_with(nested(40, "{}")), deep},
        MessageCase{"deep mixed", "{\"cmd\":\"x\",\"args\":" + std::string(5000, '{') + "}", deep},
        MessageCase{"at the cap", call_with(nested(bridge_depth_cap - 1)), nullptr, "x",
                    nested(bridge_depth_cap - 1)},
        MessageCase{"one past the cap", call_with(nested(bridge_depth_cap)), deep},
        MessageCase{"brackets in a string do not count",
                    call_with("[\"" + std::string(1000, '[') + "\"]"), nullptr, "x",
                    "[\"" + std::string(1000, '[') + "\"]"},
        MessageCase{"an escaped quote does not end the string",
                    call_with(R"(["\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])"), nullptr, "x",
                    R"(["\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])"},
        MessageCase{"not JSON", "{\"cmd\":", not_call},
        MessageCase{"an array", "[\"login\"]", not_call},
        MessageCase{"no command", R"({"args":{}})", not_call},
        MessageCase{"a command that is not a string", R"({"cmd":7})", not_call},
        MessageCase{"empty", "", not_call}));

TEST(BridgeMessageSize, OverTheCapIsRefusedBeforeParsing) {
    // Brackets past the depth cap too: the size is what refuses it.
    std::string text = call_with(nested(1000));
    // Pads with spaces to one byte over the size cap. Since the 1000-deep nesting would fail the
    // depth check too, getting the size error shows that size is checked first.
    text.resize(bridge_message_cap + 1, ' ');
    auto call = read_bridge_message(text);
    ASSERT_FALSE(call.ok());
    EXPECT_EQ(call.error(), "the message is too large");
}

// A ticket picture of 8 MiB as the ticket page sends it: about 34 MB of JSON, under the cap, read
// and handed to the command with every byte in place.
TEST(BridgeMessageSize, TicketPictureGetsThrough) {
    // 8 MiB is 8,388,608 values. At three digits plus a comma each, that is about 33.5 MB of text,
    // hence the reserve of four bytes per value.
    constexpr std::size_t bytes = 8u * 1024 * 1024;
    std::string text = R"({"cmd":"picture","args":{"job":"k-1","data":[)";
    text.reserve(bytes * 4 + 64);
    for (std::size_t i = 0; i < bytes; ++i) {
        if (i) text += ',';
        // (i * 7) % 156 runs from 0 to 155, so every value is between 100 and 255.
        text += std::to_string(100 + (i * 7) % 156);  // three digits each: the longest text
    }
    text += "]}}";
    // Both bounds together show that bridge_message_cap is above about 33.5 MB.
    ASSERT_GT(text.size(), 33u * 1000 * 1000);
    ASSERT_LT(text.size(), bridge_message_cap);

    auto call = read_bridge_message(text);
    ASSERT_TRUE(call.ok()) << call.error();
    // Frees the 33 MB text before dispatch. The checks after this point succeed only if the call
    // kept its own parsed arguments.
    std::string().swap(text);

    test::TestApp t;
    Dispatcher d;
    std::atomic<std::size_t> seen = 0;
    std::atomic<bool> intact = false;
    d.add({"picture",
           {{"job", ArgType::string}, {"data", ArgType::byte_array}},
           [&](App&, const CallContext&, const Args& a) -> Result<Json> {
               const Json& data = a.json("data");
               seen = data.size();
               // data[1] is 100 + 7 = 107. For the last value, (8,388,607 × 7) % 156 is 133, so it
               // is 233.
               intact = data[0] == 100 && data[1] == 107 &&
                        data[bytes - 1] == 100 + ((bytes - 1) * 7) % 156;
               return Json(a.str("job"));
           },
           {}});
    // Sets the sending window's name on the call before dispatch.
    call->window = "ticket";
    std::optional<Result<std::string>> reply;
    // The handler is a plain function, so the reply is already set when dispatch returns. The
    // result comes back as dumped JSON, which is why the expected text is "\"k-1\"".
    d.dispatch(t.app, std::move(*call), [&](Result<std::string> r) { reply = r; });
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(reply->ok()) << reply->error();
    EXPECT_EQ(reply->value(), "\"k-1\"");
    EXPECT_EQ(seen, bytes);
    EXPECT_TRUE(intact);
}

// Arguments given as text are held to the same nesting cap.
TEST(BridgeMessageSize, DeepArgumentTextIsRefused) {
    test::TestApp t;
    Dispatcher d;
    std::atomic<int> ran = 0;
    d.add({"obj",
           {{"map", ArgType::object}},
           [&](App&, const CallContext&, const Args&) {
               ++ran;
               return Result<Json>(Json(nullptr));
           },
           {}});
    std::optional<Result<std::string>> reply;
    // The arguments arrive here as raw text, {window, command, args}, rather than through
    // read_bridge_message.
    d.dispatch(t.app, {"main", "obj", "{\"map\":" + nested(100000) + "}"},
               [&](Result<std::string> r) { reply = r; });
    ASSERT_TRUE(reply.has_value());
    ASSERT_FALSE(reply->ok());
    // The error carries the command name as a prefix, and ran staying 0 shows the handler never
    // started.
    EXPECT_EQ(reply->error(), "obj: the arguments are nested too deeply");
    EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace kv
