// The order pulse against the stand-in service over real HTTPS, with the recording shell as the
// main window and the notification server.
#include "alerts/pulse.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "base/config.hpp"
#include "shell/app.hpp"
#include "shell/lifecycle.hpp"
#include "standin/standin.hpp"
#include "support/recording_shell.hpp"
#include "support/standin_service.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using standin::Fault;

// Drives pulse_once, the order check, against a local HTTPS test service and checks its effects:
// the alert state, the main window's title, badge and attention flag, and the recording shell's
// notifications. The fixture creates the main window hidden, so by default nobody is looking and
// new orders count as unread. start_pulse spawns one pulse on the runtime and returns a future,
// and pulse() serves queued UI work until that future is ready. signed_in() stores the token and
// runs the first pulse, which only records the cursors, so later pulses report just the orders
// added after it.
constexpr const char* token = "TOKENaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// The service path whose requests the tests inspect and whose answers they replace.
constexpr const char* pulse_path = "/desktop/api/pulse";

class PulseTest : public ::testing::Test {
  public:
    // Tasks the test left running (the hand-over's pulse, say) end before the app they use, and
    // those waiting for UI work go with it, before the runtime does.
    void TearDown() override {
        runtime_.stop();
        shell_.discard_ui();
    }

    void SetUp() override {
        if (config::standin_ca_file.empty()) GTEST_SKIP() << "needs a test build";
        service_ = test::make_standin("unit-test-control-secret");
        ASSERT_TRUE(service_->start()) << service_->error();
        // Registers the token with the service, so pulses that send it are accepted.
        service_->with_shop([](standin::Shop& shop) { shop.tokens.emplace_back(token, 0); });
        target_ = test::standin_target(*service_);
        target_.connect_timeout = 2s;
        target_.stall_time = 2s;
        // window() finds the main window with at(), which throws if it was never created.
        ASSERT_TRUE(shell_.create_window(main_window_spec()).ok());
        // Hidden in the tray unless a test says otherwise: nobody is looking.
        window().visible = false;
    }

    test::FakeWindow& window() { return shell_.windows.at(main_label); }

    // Starts one pulse on the runtime; the test serves the UI thread while it waits.
    std::future<Status> start_pulse() {
        auto done = std::make_shared<std::promise<Status>>();
        auto future = done->get_future();
        // The coroutine lambda captures nothing; its parameters, copies of the target and the
        // shared promise, live in the coroutine frame for the whole pulse.
        runtime_.spawn([](App& app, ServiceTarget target,
                          std::shared_ptr<std::promise<Status>> p) -> Task<void> {
            p->set_value(co_await pulse_once(app, target));
        }(app_, target_, done));
        return future;
    }

    Status pulse() {
        auto future = start_pulse();
        EXPECT_TRUE(shell_.run_ui_until(
            [&] { return future.wait_for(0s) == std::future_status::ready; }, 20000));
        return future.get();
    }

    // Signed in through a hand-over and past its first, silent answer.
    void signed_in() {
        app_.alerts->with([](Alerts& a) { a.link_token = token; });
        ASSERT_TRUE(pulse().ok());
        // Clears the hand-over pulse's request, so tests see only their own.
        service_->clear_received();
    }

    void add_orders(int n, bool with_bn = true) {
        service_->with_shop([&](standin::Shop& shop) {
            for (int i = 0; i < n; ++i) {
                // Ids count up from next_id; in these tests the first order is 1, as the expected
                // bodies show.
                const auto id = shop.next_id++;
                standin::Json order = {{"id", id}, {"en", "Order " + std::to_string(id)}};
                // Without "bn" an order has only its English text; with English off it is neither
                // shown nor counted.
                if (with_bn) order["bn"] = "অর্ডার " + std::to_string(id);
                shop.orders.push_back(order);
            }
        });
    }

    std::vector<std::string> bodies() {
        std::vector<std::string> out;
        for (const auto& n : shell_.notifications) {
            // Every notification must carry the app's fixed title; only the bodies are returned
            // for comparison.
            EXPECT_EQ(n.title, "Kelvora");
            out.push_back(n.body);
        }
        return out;
    }

    Alerts alerts() { return app_.alerts->snapshot(); }

    // Replaces the pulse answer with this status, body and content type until clear_faults.
    void set_answer(int status, std::string body, std::string type = "application/json") {
        Fault f;
        f.mode = Fault::Mode::answer;
        f.status = status;
        f.body = std::move(body);
        f.content_type = std::move(type);
        service_->set_fault(pulse_path, f);
    }

    test::RecordingShell shell_;
    Runtime runtime_;
    App app_{shell_, runtime_, {}};
    std::unique_ptr<standin::Service> service_;
    ServiceTarget target_;
};

TEST_F(PulseTest, SignedOutSendsNothing) {
    // With no token, each pulse succeeds without sending any request.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pulse().ok());
    EXPECT_TRUE(service_->received(pulse_path).empty());
}

TEST_F(PulseTest, FirstAnswerAfterHandOverOnlySetsTheCursors) {
    add_orders(5);
    app_.alerts->with([](Alerts& a) { a.link_token = token; });
    ASSERT_TRUE(pulse().ok());
    EXPECT_TRUE(shell_.notifications.empty());
    EXPECT_EQ(alerts().unread, 0u);
    ASSERT_TRUE(alerts().markers.has_value());
    EXPECT_EQ(alerts().markers->o, 5u);

    auto first = service_->received(pulse_path);
    ASSERT_EQ(first.size(), 1u);
    // No cursors are stored before the first answer, so the first request has no query.
    EXPECT_EQ(first[0].query, "");
    EXPECT_EQ(first[0].headers.value("authorization", ""), std::string("Bearer ") + token);
    EXPECT_EQ(first[0].headers.value("accept", ""), "application/json");

    ASSERT_TRUE(pulse().ok());
    auto second = service_->received(pulse_path);
    ASSERT_EQ(second.size(), 2u);
    // The second request sends the cursors stored from the first answer: o is 5 after five orders,
    // and r and c are 0.
    EXPECT_EQ(second[1].query, "o=5&r=0&c=0");
}

struct AnnounceCase {
    const char* name;
    int orders;
    bool english;
    std::vector<std::string> expected;
};

// Names each parameter in test output instead of dumping its bytes.
void PrintTo(const AnnounceCase& c, std::ostream* os) {
    *os << c.name;
}

class Announce : public PulseTest, public ::testing::WithParamInterface<AnnounceCase> {};

TEST_P(Announce, ShowsThreeAndASummary) {
    const auto& c = GetParam();
    signed_in();
    app_.alerts->with([&](Alerts& a) { a.english = c.english; });
    add_orders(c.orders);
    ASSERT_TRUE(pulse().ok());
    EXPECT_EQ(bodies(), c.expected);
    EXPECT_EQ(alerts().unread, std::uint32_t(c.orders));
    // The hidden window gets a "(n) " title prefix, a badge of n and the attention flag.
    EXPECT_EQ(window().title, "(" + std::to_string(c.orders) + ") Kelvora");
    EXPECT_EQ(window().badge, std::uint32_t(c.orders));
    EXPECT_TRUE(window().attention);
}

// Up to three orders get a notification each, and any more are summed up in one last notification:
// 5 gives three plus one that mentions 2, 4 in English gives three plus "…and 1 more", and exactly
// 3 gives no summary.
INSTANTIATE_TEST_SUITE_P(
    Table, Announce,
    ::testing::Values(
        AnnounceCase{"five_bengali", 5, false, {"অর্ডার 1", "অর্ডার 2", "অর্ডার 3", "…আরও 2টি"}},
        AnnounceCase{"three", 3, false, {"অর্ডার 1", "অর্ডার 2", "অর্ডার 3"}},
        AnnounceCase{"four_english", 4, true, {"Order 1", "Order 2", "Order 3", "…and 1 more"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(PulseTest, AnItemWithoutTheLanguagesTextIsNeitherShownNorCounted) {
    signed_in();
    add_orders(1, /*with_bn=*/false);
    add_orders(1);
    ASSERT_TRUE(pulse().ok());
    // Only the second order had Bengali text, so one notification and an unread count of 1.
    EXPECT_EQ(bodies(), std::vector<std::string>{"অর্ডার 2"});
    EXPECT_EQ(alerts().unread, 1u);
}

TEST_F(PulseTest, MutedStillCountsAndShowsTheIndicator) {
    signed_in();
    app_.alerts->with([](Alerts& a) { a.muted = true; });
    add_orders(2);
    // Muting stops the notifications but still counts the orders and shows the title count.
    ASSERT_TRUE(pulse().ok());
    EXPECT_TRUE(shell_.notifications.empty());
    EXPECT_EQ(alerts().unread, 2u);
    EXPECT_EQ(window().title, "(2) Kelvora");
}

TEST_F(PulseTest, WhileTheUserLooksNothingIsCountedButOrdersAreAnnounced) {
    signed_in();
    window().visible = true;
    window().focused = true;
    window().minimized = false;
    add_orders(2);
    ASSERT_TRUE(pulse().ok());
    // A visible, focused window that is not minimised counts as looking: orders are still
    // announced, but unread stays 0 and no attention is asked.
    EXPECT_EQ(bodies().size(), 2u);
    EXPECT_EQ(alerts().unread, 0u);
    EXPECT_FALSE(window().attention);

    window().minimized = true;  // minimised is not looking
    add_orders(1);
    ASSERT_TRUE(pulse().ok());
    EXPECT_EQ(alerts().unread, 1u);
}

// A negative, fractional or string cursor is stored as 0.
TEST_F(PulseTest, BadCursorsAreStoredAndSentBackAsZero) {
    signed_in();
    set_answer(200, R"({"items":[],"o":-1,"r":2.5,"c":"7"})");
    ASSERT_TRUE(pulse().ok());
    ASSERT_TRUE(alerts().markers.has_value());
    EXPECT_EQ(std::tuple(alerts().markers->o, alerts().markers->r, alerts().markers->c),
              std::tuple(0u, 0u, 0u));
    // A non-array "items" is accepted, and the largest 64-bit value is stored exactly.
    set_answer(200, R"({"items":"none","o":18446744073709551615})");
    ASSERT_TRUE(pulse().ok());
    EXPECT_EQ(alerts().markers->o, 18446744073709551615u);
    // This request came from the second pulse, so it carries the zeros stored from the first
    // answer.
    EXPECT_EQ(service_->received(pulse_path).back().query, "o=0&r=0&c=0");
}

// A 401 while the same token is current clears the token and cursors but keeps the unread count,
// and later pulses send nothing.
TEST_F(PulseTest, A401WithTheSameTokenSignsOut) {
    signed_in();
    app_.alerts->with([](Alerts& a) { a.unread = 4; });
    set_answer(401, "{}");
    ASSERT_TRUE(pulse().ok());
    EXPECT_FALSE(alerts().link_token.has_value());
    EXPECT_FALSE(alerts().markers.has_value());
    EXPECT_EQ(alerts().unread, 4u) << "the count stays until the window is looked at";
    service_->clear_faults();
    service_->clear_received();
    ASSERT_TRUE(pulse().ok());
    EXPECT_TRUE(service_->received(pulse_path).empty()) << "no more pulses until the next sign-in";
}

// The 401 arrives 300 ms late, after a newer token has replaced the one its request carried, so it
// must not sign the newer token out.
TEST_F(PulseTest, A401ForAnOlderTokenIsIgnored) {
    signed_in();
    Fault slow;
    slow.mode = Fault::Mode::answer;
    slow.status = 401;
    slow.body = "{}";
    slow.delay_ms = 300;
    service_->set_fault(pulse_path, slow);
    auto future = start_pulse();
    // A new sign-in while the old request is on its way.
    ASSERT_TRUE(shell_.run_ui_until([&] { return !service_->received(pulse_path).empty(); }));
    app_.alerts->with([](Alerts& a) {
        a.link_token = "NEWER";
        a.markers.reset();
    });
    ASSERT_TRUE(shell_.run_ui_until(
        [&] { return future.wait_for(0s) == std::future_status::ready; }, 10000));
    EXPECT_EQ(alerts().link_token, std::optional<std::string>("NEWER"));
}

// A 500 and a body that is not JSON both fail the pulse, and neither changes the cursors, the
// unread count, the notifications or the sign-in.
TEST_F(PulseTest, ErrorsChangeNothing) {
    signed_in();
    const auto before = alerts().markers->o;
    add_orders(2);
    set_answer(500, "<html>oops</html>", "text/html");
    auto r = pulse();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "status 500");
    set_answer(200, "not json", "text/plain");
    EXPECT_FALSE(pulse().ok());
    EXPECT_EQ(alerts().markers->o, before);
    EXPECT_EQ(alerts().unread, 0u);
    EXPECT_TRUE(shell_.notifications.empty());
    EXPECT_TRUE(alerts().link_token.has_value());
}

TEST_F(PulseTest, UnreadSaturates) {
    signed_in();
    app_.alerts->with([](Alerts& a) {
        a.unread = 4294967290u;
        a.muted = true;
    });
    add_orders(10);
    ASSERT_TRUE(pulse().ok());
    // 4294967290 plus 10 stops at the 32-bit maximum 4294967295 instead of wrapping round to 4;
    // muting keeps ten notifications out of the way.
    EXPECT_EQ(alerts().unread, 4294967295u);
}

TEST_F(PulseTest, OverlappingPulsesNeverAnnounceAnOrderTwice) {
    signed_in();
    add_orders(2);
    std::vector<std::future<Status>> runs;
    // Both pulses are in flight at once, yet each order is announced and counted once.
    for (int i = 0; i < 2; ++i) runs.push_back(start_pulse());
    ASSERT_TRUE(shell_.run_ui_until([&] {
        for (auto& f : runs) {
            if (f.wait_for(0s) != std::future_status::ready) return false;
        }
        return true;
    }));
    EXPECT_EQ(bodies(), (std::vector<std::string>{"অর্ডার 1", "অর্ডার 2"}));
    EXPECT_EQ(alerts().unread, 2u);
}

TEST_F(PulseTest, AMalformedPartNeverFailsTheCycle) {
    signed_in();
    struct Case {
        const char* name;
        std::string body;
        Markers markers;
        std::vector<std::string> shown;
    };
    // A cursor beyond double range becomes 0 while the other cursors and the item are kept. A
    // 30-digit integer also becomes 0. Each invalid UTF-8 byte becomes U+FFFD, the bytes EF BF BD.
    const Case cases[] = {
        {"a cursor out of range",
         R"({"items":[{"bn":"নতুন"}],"o":5,"r":1,"c":1e400})",
         {5, 1, 0},
         {"নতুন"}},
        {"a negative overflow and a huge integer",
         R"({"items":[],"o":-1e999,"r":123456789012345678901234567890,"c":3})",
         {0, 0, 3},
         {}},
        {"a text that is not UTF-8",
         "{\"items\":[{\"bn\":\"A\xff\xfe"
         "B\"}],\"o\":6,\"r\":1,\"c\":3}",
         {6, 1, 3},
         {"A\xEF\xBF\xBD\xEF\xBF\xBD"
          "B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell_.notifications.clear();
        set_answer(200, c.body);
        auto r = pulse();
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_TRUE(alerts().markers.has_value());
        EXPECT_EQ(std::tuple(alerts().markers->o, alerts().markers->r, alerts().markers->c),
                  std::tuple(c.markers.o, c.markers.r, c.markers.c));
        EXPECT_EQ(bodies(), c.shown);
    }
}

// Numbers beyond double range become null, wherever they sit, while the same text inside a string
// is kept. A truncated UTF-8 sequence becomes U+FFFD. Text that is cut off, not JSON or empty
// reads as discarded.
TEST(ReadServiceJson, ForgivesOnlyBrokenParts) {
    struct Case {
        std::string text;
        std::string read;  // dumped; empty: not JSON
    };
    const Case cases[] = {
        {R"({"a":1e400,"b":"1e400","c":[-2E+999,1.5e-3]})",
         R"({"a":null,"b":"1e400","c":[null,0.0015]})"},
        {R"({"s":"say \"1e400\" \\","n":12})", R"({"s":"say \"1e400\" \\","n":12})"},
        {"[\"\xc3\xa9\",\"\xc3\"]", "[\"\xc3\xa9\",\"\xEF\xBF\xBD\"]"},
        {R"({"a":1e400)", ""},
        {"not json", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Json j = read_service_json(c.text);
        EXPECT_EQ(j.is_discarded() ? std::string() : j.dump(), c.read);
    }
}

TEST_F(PulseTest, ADrippingPulseEndsAndTheNextOneRuns) {
    signed_in();
    // One byte every 400 ms gets past the stall limit, so only this 1500 ms deadline ends the
    // request.
    target_.deadline = 1500ms;
    Fault drip;
    drip.mode = Fault::Mode::drip;
    drip.drip_ms = 400;  // beats the stall rule of one byte a second
    // Only one answer drips, so the next pulse gets a normal reply and reports the order.
    drip.times = 1;
    service_->set_fault(pulse_path, drip);
    EXPECT_FALSE(pulse().ok());
    add_orders(1);
    ASSERT_TRUE(pulse().ok());
    EXPECT_EQ(bodies(), (std::vector<std::string>{"অর্ডার 1"}));
}

TEST_F(PulseTest, TheLatestCountWinsWhenFocusArrivesMidPulse) {
    signed_in();
    add_orders(1);
    auto future = start_pulse();
    // Serve the UI only until the pulse has counted the order: its indicator update then waits in
    // the queue, and the user focuses the window before it runs.
    for (int i = 0; i < 10000 && alerts().unread == 0; ++i) {
        shell_.drain_ui();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(alerts().unread, 1u);
    // Waits until the pulse's indicator update is queued on the UI thread but not yet run.
    for (int i = 0; i < 2000 && shell_.pending_ui() == 0; ++i) std::this_thread::sleep_for(1ms);
    window().visible = true;
    window().focused = true;
    // The focus event clears the count before the queued update runs, and that update must not
    // bring back the old count: the title, badge and attention flag all end cleared.
    on_window_event(app_, main_label, WindowEvent::focus_gained);
    ASSERT_TRUE(shell_.run_ui_until(
        [&] { return future.wait_for(0s) == std::future_status::ready; }, 10000));
    ASSERT_TRUE(future.get().ok());
    EXPECT_EQ(alerts().unread, 0u);
    EXPECT_EQ(window().title, "Kelvora");
    EXPECT_EQ(window().badge, 0u);
    EXPECT_FALSE(window().attention);
}

}  // namespace
}  // namespace kv
