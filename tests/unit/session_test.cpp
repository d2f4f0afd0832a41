// Signing in against the stand-in service over real HTTPS, with the recording shell as the window.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

#include "base/config.hpp"
#include "session/session.hpp"
#include "shell/app.hpp"
#include "shell/lifecycle.hpp"
#include "standin/standin.hpp"
#include "support/recording_shell.hpp"
#include "support/standin_service.hpp"
#include "support/wine.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using standin::Fault;

// Each test gets a fresh HTTPS service on this machine, a target pointing at it with 2 s limits
// for connecting and for stalls, and a recording shell holding one main window at the local start
// page; tests drive the session functions through run().
class SessionTest : public ::testing::Test {
  public:
    // Tasks the test left running (the hand-over's pulse, say) end before the app they use, and
    // those waiting for UI work go with it, before the runtime does.
    void TearDown() override {
        // The runtime is stopped before the queued UI work is discarded, so no task is left
        // running that could still post to the shell.
        runtime_.stop();
        shell_.discard_ui();
    }

    // StartProbeFailsClosed calls this again between its cases, so it must work on a fixture
    // already set up: service_ and target_ are replaced, and the main window is created anew after
    // the caller has cleared the windows.
    void SetUp() override {
        // An empty authority file means the build carries none for the local service; such builds
        // skip every test of this fixture.
        if (config::standin_ca_file.empty()) GTEST_SKIP() << "needs a test build";
        service_ = test::make_standin("unit-test-control-secret");
        ASSERT_TRUE(service_->start()) << service_->error();
        target_ = test::standin_target(*service_);
        // The short limits keep the failure cases quick; tests that need other limits set them
        // themselves.
        target_.connect_timeout = 2s;
        target_.stall_time = 2s;
        WindowSpec main;
        main.label = main_label;
        main.url = std::string(config::local_origin) + "/index.html";
        ASSERT_TRUE(shell_.create_window(main));
        // Cleared so each test sees only the shell calls it caused.
        shell_.calls.clear();
    }

    // Runs a task on the runtime, serving the UI thread's work meanwhile.
    template <class T>
    T run(Task<T> task) {
        // The promise is held through a shared pointer by both the test and the spawned task, so
        // it stays valid whichever side ends last.
        auto done = std::make_shared<std::promise<T>>();
        auto future = done->get_future();
        // The task is passed as a parameter, not captured, so the coroutine frame owns it.
        runtime_.spawn([](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> {
            p->set_value(co_await std::move(t));
        }(std::move(task), done));
        // Serves the UI queue on the test thread meanwhile, since the session functions post
        // window work there and would otherwise wait forever.
        EXPECT_TRUE(shell_.run_ui_until(
            [&] { return future.wait_for(0s) == std::future_status::ready; }, 30000));
        return future.get();
    }

    std::string main_url() { return shell_.windows.at(main_label).url; }
    const std::string start_url = std::string(config::local_origin) + "/index.html";

    test::RecordingShell shell_;
    // The app outlives the runtime: tasks the runtime drops when it goes (a pulse waiting for
    // its lock, say) still let go of what they hold in the app. The app only keeps a reference
    // to the runtime, made before the runtime itself.
    App app_{shell_, runtime_, {}};
    // Members are destroyed in reverse declaration order, so runtime_ goes before app_.
    Runtime runtime_;
    // Held by pointer so a repeated SetUp replaces the earlier service with a fresh one.
    std::unique_ptr<standin::Service> service_;
    ServiceTarget target_;
};

// Builds a fault that makes the service answer the path with exactly this status, body and content
// type.
Fault answer(int status, std::string body, std::string type = "application/json") {
    Fault f;
    f.mode = Fault::Mode::answer;
    f.status = status;
    f.body = std::move(body);
    f.content_type = std::move(type);
    return f;
}

// Builds a fault with only the mode set, every other field left at its default.
Fault mode(Fault::Mode m) {
    Fault f;
    f.mode = m;
    return f;
}

// Signing in with the demo credentials returns the JSON handed to the page, with no messages and
// no url, and moves the main window to the entry address with a code.
TEST_F(SessionTest, DemoAccountSignsInAndMovesTheWindowToItsEntryAddress) {
    auto r = run(login(app_, standin::demo_email, standin::demo_password, target_));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"ok":true,"code":"ok","msg_bn":"","msg_en":"","url":null})");
    EXPECT_TRUE(main_url().starts_with(service_->base() + "/desktop/enter?code=")) << main_url();
}

// Each case replaces the sign-in endpoint's answer; an expectation starting with "!" means login
// itself fails with that error text, and window is where the main window must end up. Only an
// accepted entry address moves it.
TEST_F(SessionTest, SignInAnswersAsTheServiceGivesThem) {
    const std::string base = service_->base();
    const std::string port = std::to_string(service_->port());
    struct Case {
        const char* name;
        std::optional<Fault> fault;
        std::string expect;  // the answer as JSON text, or "!" and the error text
        std::string window;  // where the main window ends up
    };
    const std::string enter = base + "/desktop/enter?code=abc";
    // The two fallback messages used whenever the service gives no usable code or messages, or an
    // address that is dropped.
    const std::string defaults =
        R"("msg_bn":"লগইন করা যায়নি, আবার চেষ্টা করুন।","msg_en":"Could not log in, please try again.")";
    const Case cases[] = {
        {"entry on the service host", answer(200, R"({"ok":true,"enter_url":")" + enter + R"("})"),
         R"({"ok":true,"code":"ok","msg_bn":"","msg_en":"","url":null})", enter},
        {"entry on a sub-domain",
         answer(200, R"({"ok":true,"enter_url":"https://shop.localhost:)" + port +
                         R"(/desktop/enter?code=abc"})"),
         "!unexpected answer", start_url},
        {"entry over http",
         answer(200, R"({"ok":true,"enter_url":"http://localhost:)" + port +
                         R"(/desktop/enter?code=abc"})"),
         "!unexpected answer", start_url},
        {"entry with a trailing slash",
         answer(200, R"({"ok":true,"enter_url":")" + base + R"(/desktop/enter/?code=abc"})"),
         "!unexpected answer", start_url},
        {"entry behind user info",
         answer(200, R"({"ok":true,"enter_url":"https://localhost@evil.test/desktop/enter"})"),
         "!unexpected answer", start_url},
        {"no entry address", answer(200, R"({"ok":true})"), "!unexpected answer", start_url},
        {"ok as a string", answer(200, R"({"ok":"true","enter_url":")" + enter + R"("})"),
         R"({"ok":false,"code":"error",)" + defaults + R"(,"url":null})", start_url},
        {"500 HTML page", mode(Fault::Mode::html500),
         R"({"ok":false,"code":"error",)" + defaults + R"(,"url":null})", start_url},
        {"not JSON", mode(Fault::Mode::garbage),
         R"({"ok":false,"code":"error",)" + defaults + R"(,"url":null})", start_url},
        {"wrong password", std::nullopt,
         R"({"ok":false,"code":"wrong","msg_bn":"ইমেইল বা পাসওয়ার্ড ভুল।","msg_en":"Wrong email or password.","url":null})",
         start_url},
        {"url on a sub-domain is kept",
         answer(
             403,
             R"({"ok":false,"code":"no_site","msg_bn":"সাইট নেই","msg_en":"No site","url":"https://shop.localhost/get-started"})"),
         R"({"ok":false,"code":"no_site","msg_bn":"সাইট নেই","msg_en":"No site","url":"https://shop.localhost/get-started"})",
         start_url},
        {"url on another host is dropped",
         answer(403, R"({"ok":false,"code":"no_site","url":"https://evil.test/get-started"})"),
         R"({"ok":false,"code":"no_site",)" + defaults + R"(,"url":null})", start_url},
        {"url over http is dropped",
         answer(403, R"({"ok":false,"code":"no_site","url":"http://localhost/get-started"})"),
         R"({"ok":false,"code":"no_site",)" + defaults + R"(,"url":null})", start_url},
        {"url on a look-alike host is dropped",
         answer(403, R"({"ok":false,"code":"x","url":"https://evillocalhost/a"})"),
         R"({"ok":false,"code":"x",)" + defaults + R"(,"url":null})", start_url},
        {"empty code and messages fall back",
         answer(200, R"({"ok":false,"code":"","msg_bn":"","msg_en":"","url":7})"),
         R"({"ok":false,"code":"error",)" + defaults + R"(,"url":null})", start_url},
        {"dropped connection", mode(Fault::Mode::drop),
         R"({"ok":false,"code":"offline","msg_bn":"ইন্টারনেট সংযোগ পাওয়া যাচ্ছে না। সংযোগ দেখে আবার চেষ্টা করুন।","msg_en":"Cannot reach Kelvora. Check your internet connection and try again.","url":null})",
         start_url},
        {"connection cut before the announced body", mode(Fault::Mode::cut),
         R"({"ok":false,"code":"offline","msg_bn":"ইন্টারনেট সংযোগ পাওয়া যাচ্ছে না। সংযোগ দেখে আবার চেষ্টা করুন।","msg_en":"Cannot reach Kelvora. Check your internet connection and try again.","url":null})",
         start_url},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults are cleared first so an earlier case cannot leak into this one; the
        // wrong-password case sets none and gets the service's own refusal.
        service_->clear_faults();
        if (c.fault) service_->set_fault("/desktop/api/login", *c.fault);
        // Reset so the final address reflects only this case.
        shell_.windows.at(main_label).url = start_url;
        // The password is wrong on purpose, so the answer comes only from the fault or from the
        // service's own refusal.
        auto r = run(login(app_, standin::demo_email, "not-the-password", target_));
        if (c.expect.starts_with("!")) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.expect.substr(1));
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->dump(), c.expect);
        }
        // Every refused or failed case must leave the window at the start page.
        EXPECT_EQ(main_url(), c.window);
    }
}

// The email is trimmed of Unicode white space, including the no-break and ideographic spaces,
// while the password is sent exactly as typed.
TEST_F(SessionTest, SignInSendsTheTrimmedEmailAndTheUntouchedPassword) {
    auto r = run(login(app_, " \t\u00a0demo@kelvora.test\u3000\n", "  kelvora-demo ", target_));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["code"], "wrong");  // the spaces belong to the password
    // Returns the requests the service recorded for that path, with header names in lower case.
    auto got = service_->received("/desktop/api/login");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    // The body carries only the two fields, in this order.
    EXPECT_EQ(got[0].body, R"({"email":"demo@kelvora.test","password":"  kelvora-demo "})");
    EXPECT_EQ(got[0].headers["x-kelvora-desktop"], "0.8.0");
    EXPECT_EQ(got[0].headers["accept"], "application/json");
    EXPECT_EQ(got[0].headers["content-type"], "application/json");
    EXPECT_EQ(got[0].headers["user-agent"], "KelvoraDesktop/0.8.0");
    // No cookie goes with the request, and it does not ask for a 100-continue step before sending
    // its body.
    EXPECT_FALSE(got[0].headers.contains("cookie"));
    EXPECT_FALSE(got[0].headers.contains("expect"));
}

// With the service stopped the connection fails; login still succeeds as a call and reports
// offline, and the window stays put.
TEST_F(SessionTest, SignInWithTheServiceGoneIsOffline) {
    service_->stop();
    auto r = run(login(app_, standin::demo_email, standin::demo_password, target_));
    ASSERT_TRUE(r);
    EXPECT_EQ(
        r->dump(),
        R"({"ok":false,"code":"offline","msg_bn":"ইন্টারনেট সংযোগ পাওয়া যাচ্ছে না। সংযোগ দেখে আবার চেষ্টা করুন।","msg_en":"Cannot reach Kelvora. Check your internet connection and try again.","url":null})");
    EXPECT_EQ(main_url(), start_url);
}

// The service holds the answer back; with the 2 s stall time set in SetUp the call must end well
// inside 20 s and report offline.
TEST_F(SessionTest, StalledSignInEndsWithinTheTimeOut) {
    service_->set_fault("/desktop/api/login", mode(Fault::Mode::stall));
    const auto began = std::chrono::steady_clock::now();
    auto r = run(login(app_, standin::demo_email, standin::demo_password, target_));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["code"], "offline");
    // The stand-in would hold the answer for ten minutes; the client gives up after its stall time.
    EXPECT_LT(took, 20s);
}

// The start check sends a GET to the login-needed path, following redirects, and reports reachable
// only when the final status is 2xx; a reachable service moves the window to the resume page.
TEST_F(SessionTest, StartProbeDecidesByTheFinalStatus) {
    const std::string base = service_->base();
    const std::string port = std::to_string(service_->port());
    // Builds a 302 answer pointing wherever to says.
    auto redirect = [](std::string to) {
        Fault f = answer(302, "", "text/html");
        f.headers = {{"Location", std::move(to)}};
        return f;
    };
    struct Case {
        const char* name;
        std::optional<Fault> fault;
        bool reachable;
    };
    const Case cases[] = {
        {"2xx", std::nullopt, true},
        {"204", answer(204, "", "text/plain"), true},
        {"401", answer(401, "{}"), false},
        {"500 HTML", mode(Fault::Mode::html500), false},
        // Only the head counts: a body cut short after a 200 head is still an answer.
        {"dropped after the head", mode(Fault::Mode::drop), true},
        {"redirect to a 2xx page", redirect("/login"), true},
        {"redirect to a 404 page", redirect("/nowhere"), false},
        {"redirect to a sub-domain", redirect("https://shop.localhost:" + port + "/login"), true},
        {"redirect to plain http", redirect("http://localhost:" + port + "/login"), false},
        {"redirect loop", redirect("/desktop/login-needed"), false},
    };
    // Maps the sub-domain at this port to the loopback address, so a redirect to it reaches the
    // same service.
    target_.resolve = {"shop.localhost:" + port + ":127.0.0.1"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both lists are cleared so probes[0] is this case's first request.
        service_->clear_faults();
        service_->clear_received();
        // The fault sits on the probed path itself, which is why a redirect to that same path
        // loops.
        if (c.fault) service_->set_fault("/desktop/login-needed", *c.fault);
        shell_.windows.at(main_label).url = start_url;
        auto r = run(start(app_, target_));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.reachable);
        // A check that fails leaves the window where it was.
        EXPECT_EQ(main_url(), c.reachable ? base + "/desktop/resume" : start_url);
        auto probes = service_->received("/desktop/login-needed");
        ASSERT_FALSE(probes.empty());
        EXPECT_EQ(probes[0].method, "GET");
        EXPECT_EQ(probes[0].headers["accept"], "*/*");
        EXPECT_EQ(probes[0].headers["user-agent"], "KelvoraDesktop/0.8.0");
    }
    // The first request and at most ten redirects.
    EXPECT_EQ(service_->received("/desktop/login-needed").size(), 11u);
}

// Each case breaks the connection in its own way; start must answer false, not an error, and leave
// the window at the start page.
TEST_F(SessionTest, StartProbeFailsClosed) {
    struct Case {
        const char* name;
        std::function<void(SessionTest&)> arrange;
    };
    const Case cases[] = {
        {"service down", [](SessionTest& t) { t.service_->stop(); }},
        {"stalled",
         [](SessionTest& t) {
             t.service_->set_fault("/desktop/login-needed", mode(Fault::Mode::stall));
         }},
        {"certificate not trusted", [](SessionTest& t) { t.target_.extra_ca_file.clear(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Wine's Schannel trusts any certificate when the program names no authority of its own
        // (the system store alone); Windows does not.
        if (std::string_view(c.name) == "certificate not trusted" && test::under_wine()) continue;
        // Cleared because SetUp creates the main window again; calling SetUp also gives a fresh
        // service and target, so the previous case's stop, stall or cleared authority does not
        // carry over.
        shell_.windows.clear();
        SetUp();
        // Arranged after SetUp so it breaks the fresh state, not the one about to be replaced.
        c.arrange(*this);
        auto r = run(start(app_, target_));
        // The call itself succeeds; the failure shows only as a false answer.
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(*r);
        EXPECT_EQ(main_url(), start_url);
    }
}

// The check decides on the status in the response head and must not wait for a body that drips or
// never ends.
TEST_F(SessionTest, StartReadsTheHeadOnly) {
    // Neither a body that drips nor one that never ends may keep the start check waiting: the
    // status is in the head. The deadline is far beyond the test's own patience.
    target_.deadline = 60s;
    struct Case {
        const char* name;
        Fault::Mode mode;
        int status;
        bool reachable;
    };
    const Case cases[] = {
        {"200 and a drip", Fault::Mode::drip, 200, true},
        {"200 and an endless body", Fault::Mode::endless, 200, true},
        {"503 and a drip", Fault::Mode::drip, 503, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fault f = mode(c.mode);
        // The status sent in the head before the body starts to drip.
        f.status = c.status;
        f.drip_ms = 400;  // faster than the stall rule notices
        service_->set_fault("/desktop/login-needed", f);
        shell_.windows.at(main_label).url = start_url;
        auto r = run(start(app_, target_));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.reachable);
    }
}

TEST_F(SessionTest, EveryApiCallEndsByItsDeadline) {
    // A drip of 2.5 bytes a second beats the stall rule; only the overall deadline ends it.
    target_.deadline = 1500ms;
    // Both a dripping and an endless body on the sign-in path must end as offline once the 1500 ms
    // deadline passes.
    for (auto m : {Fault::Mode::drip, Fault::Mode::endless}) {
        SCOPED_TRACE(m == Fault::Mode::drip ? "drip" : "endless");
        Fault f = mode(m);
        f.drip_ms = 400;
        service_->set_fault("/desktop/api/login", f);
        auto r = run(login(app_, standin::demo_email, standin::demo_password, target_));
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)["code"], "offline");
        EXPECT_EQ(main_url(), start_url);

        // The client's own calls carry the same deadline.
        auto client = service_client(target_);
        ASSERT_TRUE(client);
        // A plain client call on the same path with the same target is cut off by the same
        // deadline and fails.
        auto got = client->get(service_->base() + "/desktop/api/login");
        EXPECT_FALSE(got);
    }
    // Downloads lift the deadline and keep the stall rule only.
    target_.stall_time = 10s;
    // A new client built after stall_time was raised to 10 s.
    auto client = service_client(target_);
    ASSERT_TRUE(client);
    // Removes the overall deadline; the answer is delayed 2500 ms, past the earlier 1500 ms, so a
    // success shows the deadline is gone while the 10 s stall rule still holds.
    client->set_deadline(std::nullopt);
    Fault slow = answer(200, std::string(4, 'x'), "text/plain");
    slow.delay_ms = 2500;
    service_->set_fault("/download", slow);
    auto got = client->get(service_->base() + "/download");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->body, "xxxx");
}

TEST_F(SessionTest, HungCallsNeverStarveTheNextOne) {
    // More hung start checks than the blocking pool has threads; a sign-in still goes through.
    target_.deadline = 120s;
    // Both limits are far beyond the test, so only the cancellation can end these checks.
    target_.stall_time = 120s;
    service_->set_fault("/desktop/login-needed", mode(Fault::Mode::stall));
    std::vector<std::future<Result<bool>>> hung;
    // Five start checks are spawned and left hanging on the stalled path.
    for (int i = 0; i < 5; ++i) {
        auto p = std::make_shared<std::promise<Result<bool>>>();
        hung.push_back(p->get_future());
        // The target is copied into the coroutine so each task owns its own.
        runtime_.spawn([](App& app, ServiceTarget t,
                          std::shared_ptr<std::promise<Result<bool>>> p) -> Task<void> {
            p->set_value(co_await start(app, t));
        }(app_, target_, p));
    }
    // Waits until the service has seen all five, so they are in flight before the sign-in is
    // tried.
    ASSERT_TRUE(shell_.run_ui_until(
        [&] { return service_->received("/desktop/login-needed").size() == 5; }, 10000));
    auto r = run(login(app_, standin::demo_email, standin::demo_password, target_));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["ok"], true);
    // Still hanging after the sign-in, so it went through beside them rather than after them.
    for (auto& h : hung) EXPECT_NE(h.wait_for(0s), std::future_status::ready);

    // Closing cancels them all at once (the stand-in would hold them ten minutes).
    cancel_service_transfers();
    // After cancelling, each hung check ends with a false answer rather than an error.
    for (auto& h : hung) {
        ASSERT_TRUE(shell_.run_ui_until([&] { return h.wait_for(0s) == std::future_status::ready; },
                                        10000));
        auto answer = h.get();
        ASSERT_TRUE(answer);
        EXPECT_FALSE(*answer);
    }
    // Nothing new starts either, until transfers are let through again.
    EXPECT_FALSE(run(start(app_, target_)).value());
    // Transfers are let through again and the stall removed, so the next check reaches the service
    // and answers true.
    resume_service_transfers();
    service_->clear_faults();
    EXPECT_TRUE(run(start(app_, target_)).value());
}

// Redirects from the sign-in POST: 307 and 308 to another origin are not followed at all, 302 and
// 303 to another origin become a GET with no body, and a 307 on the same origin repeats the POST
// with its body.
TEST_F(SessionTest, RedirectsNeverCarryABodyOrCredentialsToAnotherOrigin) {
    const std::string port = std::to_string(service_->port());
    // Differs from home only in its host; the resolve entry below sends that host to the loopback
    // address.
    const std::string other = "https://admin.localhost:" + port + "/collect";
    const std::string home = service_->base() + "/collect";
    target_.resolve = {"admin.localhost:" + port + ":127.0.0.1"};
    auto redirect = [](int status, std::string to) {
        Fault f = answer(status, "", "text/html");
        f.headers = {{"Location", std::move(to)}};
        return f;
    };
    struct Case {
        const char* name;
        int status;
        std::string to;
        bool arrives;        // the next hop is sent at all
        const char* method;  // and with this method
        bool with_body;
    };
    const Case cases[] = {
        {"307 to another host", 307, other, false, "", false},
        {"308 to another host", 308, other, false, "", false},
        {"302 to another host turns into a GET", 302, other, true, "GET", false},
        {"303 to another host turns into a GET", 303, other, true, "GET", false},
        {"307 on the same origin keeps the body", 307, home, true, "POST", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_->clear_received();
        service_->set_fault("/desktop/api/login", redirect(c.status, c.to));
        // The password is a marker searched for in any body that reaches /collect.
        auto r = run(login(app_, standin::demo_email, "the-password", target_));
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)["ok"], false);
        auto hops = service_->received("/collect");
        // Counts only requests that reached /collect, so zero means the redirect was not followed.
        ASSERT_EQ(hops.size(), c.arrives ? 1u : 0u);
        if (!c.arrives) continue;
        EXPECT_EQ(hops[0].method, c.method);
        EXPECT_EQ(hops[0].body.find("the-password") != std::string::npos, c.with_body);
    }

    // A bearer token stays with the origin it was given for.
    for (const std::string& to : {other, home}) {
        SCOPED_TRACE(to);
        service_->clear_received();
        // A 302 from the pulse path carries a bearer token; the next hop keeps the Authorization
        // header only when it stays on the same origin.
        service_->set_fault("/desktop/api/pulse", redirect(302, to));
        auto client = service_client(target_);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->get(service_->base() + "/desktop/api/pulse",
                                {"Authorization: Bearer secret-token"}));
        auto hops = service_->received("/collect");
        ASSERT_EQ(hops.size(), 1u);
        EXPECT_EQ(hops[0].headers.contains("authorization"), to == home);
    }
}

// Addresses are parsed as the URL standard reads special schemes, where a backslash acts as a
// slash: before the @ it ends the host, so the host is the foreign one, while a backslash path
// reads as /desktop/enter.
TEST_F(SessionTest, EntryAndRefusalAddressesAreReadAsTheWebViewReadsThem) {
    const std::string port = std::to_string(service_->port());
    struct Case {
        const char* name;
        std::string enter;
        bool accepted;
    };
    const Case cases[] = {
        {"plain", "https://localhost:" + port + "/desktop/enter?code=abc", true},
        {"backslash before the user info",
         "https://evil.test\\@localhost:" + port + "/desktop/enter", false},
        {"backslash path", "https://localhost:" + port + "\\desktop\\enter", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell_.windows.at(main_label).url = start_url;
        // Built as JSON so the backslashes arrive escaped and reach the parser as written.
        Json body = {{"ok", true}, {"enter_url", c.enter}};
        service_->set_fault("/desktop/api/login", answer(200, body.dump()));
        auto r = run(login(app_, standin::demo_email, standin::demo_password, target_));
        if (c.accepted) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ((*r)["ok"], true);
            EXPECT_TRUE(main_url().starts_with("https://localhost:" + port + "/desktop/enter"));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "unexpected answer");
            EXPECT_EQ(main_url(), start_url);
        }
    }
    // The address attached to a refusal is held to the same reading.
    for (const auto& [url, kept] : std::vector<std::pair<std::string, bool>>{
             {"https://shop.localhost/get-started", true},
             {"https://evil.test\\@localhost/get-started", false},
             {"https://evil.test\\@shop.localhost/get-started", false}}) {
        SCOPED_TRACE(url);
        Json body = {{"ok", false}, {"code", "no_site"}, {"url", url}};
        service_->set_fault("/desktop/api/login", answer(200, body.dump()));
        auto r = run(login(app_, standin::demo_email, standin::demo_password, target_));
        ASSERT_TRUE(r);
        // A refusal's address is kept only when, under the same reading, its host is the service
        // host or a sub-domain of it; otherwise url becomes null.
        EXPECT_EQ((*r)["url"], kept ? Json(url) : Json(nullptr));
    }
}

// With no main window there is nothing to move, yet start still answers true and makes no shell
// call.
TEST_F(SessionTest, StartWithoutAMainWindowStillAnswersTrue) {
    shell_.windows.clear();
    auto r = run(start(app_, target_));
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_TRUE(shell_.calls.empty());
}

// The client must neither store cookies nor send one on a later hop or a later request.
TEST_F(SessionTest, ClientKeepsNoCookiesAcrossRedirects) {
    auto r = run(login(app_, standin::demo_email, standin::demo_password, target_));
    ASSERT_TRUE(r);
    // Follow the entry address with the native client, as a browser would: the session cookie it
    // sets must not come back on the next hop.
    auto client = service_client(target_);
    ASSERT_TRUE(client);
    // Following the entry address with the client leads to a request on the linked path, which
    // must arrive without the cookie the entry step set.
    auto entered = client->get(main_url());
    ASSERT_TRUE(entered) << entered.error();
    EXPECT_EQ(entered->status, 200);
    auto linked = service_->received("/desktop/linked");
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_FALSE(linked[0].headers.contains("cookie"));
    auto again = service_client(target_);
    ASSERT_TRUE(again);
    // A second client, made after the first one's visit, must not send a cookie either.
    ASSERT_TRUE(again->get(service_->base() + "/desktop/resume"));
    EXPECT_FALSE(service_->received("/desktop/resume")[0].headers.contains("cookie"));
}

// Runs once with a token and once without; either way hand_over stores exactly what it was given.
TEST_F(SessionTest, HandOverKeepsTheTokenAndOpensTheAdministration) {
    for (std::optional<std::string> token :
         {std::optional<std::string>("T0123456789abcdefghijABCDEFGHIJ0123456789abcdefg"),
          std::optional<std::string>()}) {
        // Old values are set beforehand so the reset shows.
        app_.alerts->with([](Alerts& a) {
            a.link_token = "older";
            a.markers = Markers{1, 2, 3};
            a.unread = 9;
        });
        shell_.windows.at(main_label).url = start_url;
        hand_over(app_, token, target_);
        auto a = app_.alerts->snapshot();
        EXPECT_EQ(a.link_token, token);
        EXPECT_FALSE(a.markers);
        EXPECT_EQ(a.unread, 0u);
        // The move to the administration page is done through the UI queue, so the queue is served
        // until it has happened.
        EXPECT_TRUE(shell_.run_ui_until(
            [&] { return main_url() == std::string(config::service_base) + "/admin"; }));
        // The news are asked for at once, with the new token, of the service it was given.
        if (token) {
            EXPECT_TRUE(shell_.run_ui_until(
                [&] { return !service_->received("/desktop/api/pulse").empty(); }));
            // Exactly one pulse, sent with the new token as a bearer.
            auto pulses = service_->received("/desktop/api/pulse");
            ASSERT_EQ(pulses.size(), 1u);
            EXPECT_EQ(pulses[0].headers.value("authorization", ""), "Bearer " + *token);
        }
    }
}

// Covers both an explicit sign-out and an expired session.
TEST_F(SessionTest, SignOutForgetsTheLinkAndReturnsToTheLoginScreen) {
    for (bool bye : {false, true}) {
        SCOPED_TRACE(bye ? "signed out" : "expired");
        app_.alerts->with([](Alerts& a) {
            a.link_token = "token";
            a.markers = Markers{1, 2, 3};
            a.unread = 4;
        });
        // A title with a count, which sign-out must bring back to the plain title.
        shell_.windows.at(main_label).title = "(4) Kelvora";
        shell_.calls.clear();
        sign_out(app_, bye);
        auto a = app_.alerts->snapshot();
        EXPECT_FALSE(a.link_token);
        EXPECT_FALSE(a.markers);
        EXPECT_EQ(a.unread, 0u);
        EXPECT_EQ(shell_.windows.at(main_label).title, "Kelvora");
        // The login fragment carries bye=1 only after an explicit sign-out.
        const std::string login = start_url + (bye ? "#login?bye=1" : "#login");
        EXPECT_TRUE(shell_.run_ui_until([&] { return main_url() == login; })) << main_url();
        EXPECT_EQ(shell_.windows.at(main_label).badge, 0u);
        // The web session is wiped before the window leaves it, and only on an explicit sign-out.
        std::vector<std::string> window_moves;
        for (const auto& c : shell_.calls) {
            // Only the clearing and navigation calls are kept, so their order can be compared.
            if (c == "clear main" || c == "navigate main") window_moves.push_back(c);
        }
        std::vector<std::string> expected;
        // Clearing is expected only on an explicit sign-out, and before the navigation.
        if (bye) expected.push_back("clear main");
        expected.push_back("navigate main");
        EXPECT_EQ(window_moves, expected);
    }
}

// Only Unicode white space is trimmed, and only at the ends: the zero width space and invalid
// bytes are kept, Bengali text is untouched, and all-space or empty input gives an empty string.
TEST(SessionText, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"  a@b.c  ", "a@b.c"},
        {"\t\n\v\f\r a@b.c\r\n", "a@b.c"},
        {"\u00a0\u2003\u3000a b\u202f\u205f\u2029", "a b"},
        {"\u200ba@b.c\u200b", "\u200ba@b.c\u200b"},  // zero width space is not white space
        {"রহিম@দোকান.বাংলা ", "রহিম@দোকান.বাংলা"},
        {"   ", ""},
        {"", ""},
        {"\xff a \xfe", "\xff a \xfe"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

// A host passes when it is the service host or ends with it after a dot; a bare suffix with no
// dot, extra labels after the name, or an empty host does not.
TEST(SessionText, ServiceHostTest) {
    EXPECT_TRUE(is_service_host("kelvora.app", "kelvora.app"));
    EXPECT_TRUE(is_service_host("shop.kelvora.app", "kelvora.app"));
    EXPECT_FALSE(is_service_host("evilkelvora.app", "kelvora.app"));
    EXPECT_FALSE(is_service_host("kelvora.app.evil", "kelvora.app"));
    EXPECT_FALSE(is_service_host("", "kelvora.app"));
}

}  // namespace
}  // namespace kv
