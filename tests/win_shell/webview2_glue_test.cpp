// The WebView2 glue's decisions, run against stand-ins of the event arguments (no WebView2 runtime
// exists under Wine): navigation, iframes, new windows, the bridge's origin check and limits, the
// local pages, print outcomes and error texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/config.hpp"
#include "base/json.hpp"
#include "platform/win/webview2.bridge.hpp"
#include "platform/win/webview2.navigation.hpp"
#include "platform/win/webview2.print.hpp"
#include "platform/win/webview2.scheme.hpp"
#include "platform/win/win.convert.hpp"
#include "platform/win/win.tray.hpp"
#include "webview2_double.hpp"

namespace kv::win {
namespace {

using test::FakeNavigationStarting;
using test::FakeNewWindow;
using test::FakeWebMessage;

// The origin of the pages the application serves itself; bridge messages are heard from it and
// redirects to it are refused.
const std::string local = std::string(config::local_origin);

// The shell's navigation handler, recorded: it refuses what `refuse` names.
struct Recorder {
    std::vector<Navigation> asked;
    std::string refuse;
    ShellHandlers handlers() {
        ShellHandlers h;
        h.navigation = [this](const std::string&, const Navigation& n) {
            asked.push_back(n);
            // The handler refuses only the address named in `refuse` and lets every other
            // navigation through.
            return n.url != refuse;
        };
        return h;
    }
};

// The hook is set, so main-frame navigations go to the handler; no page is committed yet.
MainFrame hooked() {
    MainFrame f;
    f.label = "main";
    f.hook = true;
    return f;
}

TEST(MainFrameNavigation, AsksTheHandlerWithThePageItLeaves) {
    Recorder r;
    r.refuse = "https://elsewhere.example/";
    auto h = r.handlers();
    MainFrame f = hooked();
    f.committed = "https://svc.example/admin";

    FakeNavigationStarting go;
    go.uri = "https://svc.example/admin/orders";
    ASSERT_EQ(main_navigation_starting(f, h, &go), S_OK);
    EXPECT_EQ(go.cancel, FALSE);
    FakeNavigationStarting away;
    away.uri = "https://elsewhere.example/";
    // A new id, so this navigation is not taken as a redirect of the first.
    away.id = 2;
    main_navigation_starting(f, h, &away);
    EXPECT_EQ(away.cancel, TRUE);

    ASSERT_EQ(r.asked.size(), 2u);
    EXPECT_EQ(r.asked[0].leaving, "https://svc.example/admin");
    EXPECT_EQ(r.asked[1].url, "https://elsewhere.example/");
}

TEST(MainFrameNavigation, TheApplicationsOwnLoadLeavesNothing) {
    Recorder r;
    auto h = r.handlers();
    MainFrame f = hooked();
    f.committed = "https://svc.example/admin";
    // The application's own load is noted before it starts, so that navigation leaves no page.
    note_app_load(f, local + "/index.html");
    FakeNavigationStarting go;
    go.uri = local + "/index.html";
    main_navigation_starting(f, h, &go);
    ASSERT_EQ(r.asked.size(), 1u);
    EXPECT_EQ(r.asked[0].leaving, "");
    // Used up: the same address from the page later is the page's own.
    FakeNavigationStarting again;
    again.uri = local + "/index.html";
    // Another id: the noted load was used up, so this one leaves the committed page.
    again.id = 2;
    main_navigation_starting(f, h, &again);
    EXPECT_EQ(r.asked[1].leaving, "https://svc.example/admin");
}

TEST(MainFrameNavigation, ARedirectComesFromTheAddressThatRedirected) {
    Recorder r;
    auto h = r.handlers();
    MainFrame f = hooked();
    f.committed = "https://svc.example/admin";
    FakeNavigationStarting first;
    first.uri = "https://svc.example/desktop/enter?x=1";
    first.id = 7;
    main_navigation_starting(f, h, &first);
    FakeNavigationStarting hop;
    hop.uri = "https://svc.example/desktop/linked?t=abc";
    hop.id = 7;
    // The same id 7 with redirected set makes this hop part of the first navigation, so it leaves
    // that navigation's address.
    hop.redirected = true;
    main_navigation_starting(f, h, &hop);
    ASSERT_EQ(r.asked.size(), 2u);
    EXPECT_EQ(r.asked[1].leaving, "https://svc.example/desktop/enter?x=1");
    // Once the navigation is over, its addresses are forgotten.
    forget_navigation(f, 7);
    // After forget_navigation for id 7, the in-flight record for it is gone.
    EXPECT_TRUE(f.in_flight.empty());
}

TEST(MainFrameNavigation, ARedirectOffTheWebIsRefusedWithoutAsking) {
    // A redirect to a file, to the local pages, to about:, data: or javascript: is cancelled
    // before the handler is asked.
    for (const std::string& target :
         {std::string("file:///C:/Windows/win.ini"), local + "/index.html",
          std::string("about:blank"), std::string("data:text/html,x"),
          std::string("javascript:alert(1)")}) {
        Recorder r;
        auto h = r.handlers();
        MainFrame f = hooked();
        FakeNavigationStarting s;
        s.uri = target;
        s.redirected = true;
        main_navigation_starting(f, h, &s);
        EXPECT_EQ(s.cancel, TRUE) << target;
        EXPECT_TRUE(r.asked.empty()) << target;
    }
}

TEST(MainFrameNavigation, WindowsWithoutTheHookAreNotAsked) {
    Recorder r;
    r.refuse = local + "/printer.html";
    auto h = r.handlers();
    // No hook is set here, so the handler is never asked and the printer page loads even though
    // `refuse` names it.
    MainFrame f;
    f.label = "printer";
    FakeNavigationStarting s;
    s.uri = local + "/printer.html";
    main_navigation_starting(f, h, &s);
    EXPECT_EQ(s.cancel, FALSE);
    EXPECT_TRUE(r.asked.empty());
}

TEST(MainFrameNavigation, AnUnreadableNavigationIsRefused) {
    Recorder r;
    auto h = r.handlers();
    MainFrame f = hooked();
    FakeNavigationStarting s;
    // A navigation whose address cannot be read is cancelled without asking the handler.
    s.unreadable = true;
    main_navigation_starting(f, h, &s);
    EXPECT_EQ(s.cancel, TRUE);
    EXPECT_TRUE(r.asked.empty());
}

TEST(FrameNavigation, IframesKeepToTheWeb) {
    struct Case {
        std::string uri;
        bool redirected;
        bool allowed;
    };
    // http and https frames are allowed even after a redirect; about:, data: and blob: are allowed
    // only when not redirected; files, the local pages and other schemes are refused.
    const std::vector<Case> cases = {
        {"https://pay.example/form", false, true},
        {"http://maps.example/", false, true},
        {"https://pay.example/next", true, true},
        {"about:blank", false, true},
        {"about:srcdoc", false, true},
        {"data:text/html,hi", false, true},
        {"blob:https://svc.example/1234", false, true},
        {"about:blank", true, false},
        {"data:text/html,hi", true, false},
        {"file:///C:/Windows/win.ini", false, false},
        {"file:///C:/Windows/win.ini", true, false},
        {local + "/index.html", false, false},
        {"mailto:a@b.example", false, false},
        {"ms-settings:", false, false},
    };
    for (const Case& c : cases) {
        FakeNavigationStarting s;
        s.uri = c.uri;
        s.redirected = c.redirected;
        frame_navigation_starting(&s);
        EXPECT_EQ(s.cancel == FALSE, c.allowed) << c.uri << (c.redirected ? " (redirect)" : "");
    }
}

TEST(NewWindow, NeverASecondWindow) {
    FakeNewWindow w;
    // Handled with no window set: the request is taken and no new window opens.
    new_window_requested(&w);
    EXPECT_EQ(w.handled, TRUE);
    EXPECT_FALSE(w.window_set);
}

std::optional<WebCall> message(const std::string& source, const std::string& text) {
    FakeWebMessage m;
    m.source = source;
    m.text = text;
    return read_web_message(&m);
}

TEST(BridgeMessages, OnlyLocalTopDocumentsAreHeard) {
    // A message is a non-negative decimal id, a space, and JSON with "cmd" and optional "args".
    const std::string call = R"(3 {"cmd":"set_lang","args":{"lang":"en"}})";
    auto ok = message(local + "/index.html", call);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->id, 3);
    ASSERT_TRUE(ok->call);
    EXPECT_EQ(ok->call->command, "set_lang");
    ASSERT_TRUE(ok->call->args);
    EXPECT_EQ((*ok->call->args)["lang"], "en");

    // Neither addresses that merely begin with the local origin nor the bare origin itself are
    // heard, so the check is stricter than a prefix match.
    for (const std::string& source :
         {std::string("https://svc.example/admin"), local + ".evil.example/index.html",
          local + "x/index.html", local, std::string("about:blank"),
          std::string("http://localhost/index.html"), std::string("")}) {
        EXPECT_FALSE(message(source, call)) << source;
    }
}

TEST(BridgeMessages, UnreadableMessagesAreDroppedOrAnswered) {
    // Nobody to answer without a number.
    EXPECT_FALSE(message(local + "/index.html", R"({"cmd":"start"})"));
    // A non-numeric id or a negative one is dropped, like a missing one.
    EXPECT_FALSE(message(local + "/index.html", R"(x {"cmd":"start"})"));
    EXPECT_FALSE(message(local + "/index.html", R"(-1 {"cmd":"start"})"));
    FakeWebMessage object;
    object.source = local + "/index.html";
    // A message sent only as JSON, not as text, is dropped.
    object.as_json_only = true;
    EXPECT_FALSE(read_web_message(&object));

    // A call with a number gets its error back.
    auto deep =
        message(local + "/index.html", "4 {\"cmd\":\"start\",\"args\":" + std::string(200, '[') +
                                           std::string(200, ']') + "}");
    // 200 levels of nesting keep the message with its id, but the call carries the nesting error.
    ASSERT_TRUE(deep);
    ASSERT_FALSE(deep->call);
    EXPECT_EQ(deep->call.error(), "the message is nested too deeply");
    auto junk = message(local + "/index.html", "5 not json");
    ASSERT_TRUE(junk);
    EXPECT_FALSE(junk->call);
}

TEST(BridgeMessages, TooLargeIsRefusedBeforeParsing) {
    std::string big = "6 {\"cmd\":\"ticket_raster\",\"args\":{\"data\":\"";
    // About 49 MiB of data, enough to hit the size limit.
    big.append(49u * 1024 * 1024, 'a');
    big += "\"}}";
    auto m = message(local + "/ticket.html", big);
    ASSERT_TRUE(m);
    ASSERT_FALSE(m->call);
    // The id is still read, so the page gets the size error as its answer.
    EXPECT_EQ(m->call.error(), "the message is too large");
}

TEST(BridgeMessages, RepliesCarryTheResultAsText) {
    Json ok = Json::parse(bridge_reply(9, std::string(R"({"b":1,"a":2})")));
    EXPECT_EQ(ok["kvBridge"], 1);
    EXPECT_EQ(ok["id"], 9);
    EXPECT_EQ(ok["ok"], true);
    // The body is the result's text as given, not re-serialized JSON.
    EXPECT_EQ(ok["body"], R"({"b":1,"a":2})");  // key order kept for the page
    Json failed = Json::parse(bridge_reply(10, err("not allowed")));
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["body"], "not allowed");
    // Text that is not UTF-8 still makes an answer: the page must never wait for ever.
    Json broken = Json::parse(bridge_reply(11, err(std::string("bad \xff byte"))));
    // The reply is still valid JSON carrying its id, even though its text held a byte that is not
    // UTF-8.
    EXPECT_EQ(broken["id"], 11);
}

TEST(BridgeScript, DefinesTheBridgeOnlyInLocalTopDocuments) {
    const std::string s = bridge_page_script();
    // The script tests for these strings: it defines the bridge only in a top document whose
    // origin is the local one.
    EXPECT_NE(s.find("window !== window.top"), std::string::npos);
    EXPECT_NE(s.find("location.origin !== origin"), std::string::npos);
    EXPECT_NE(s.find(Json(local).dump()), std::string::npos);
}

TEST(LocalPages, ServedFromTheEmbeddedFiles) {
    auto index = local_page(local + "/");
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(index->mime, "text/html");
    EXPECT_NE(index->body.find("<html"), std::string::npos);
    // The nonce placeholder is replaced before the page is served.
    EXPECT_EQ(index->body.find("__KV_STYLE_NONCE__"), std::string::npos);
    EXPECT_NE(index->headers.find("Content-Security-Policy: default-src 'self'"),
              std::string::npos);
    EXPECT_NE(index->headers.find("X-Content-Type-Options: nosniff"), std::string::npos);

    // The query and fragment are ignored: the file is served unchanged.
    auto script = local_page(local + "/ticket.js?v=1#top");
    ASSERT_TRUE(script) << script.error();
    EXPECT_EQ(script->mime, "text/javascript");
    EXPECT_EQ(script->body, std::string(*embedded_file("ui/ticket.js")));
    auto logo = local_page(local + "/logo.png");
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->mime, "image/png");
    EXPECT_NE(logo->headers.find("Content-Type: image/png\r\n"), std::string::npos);
    // The ticket page styles its layout inline: its nonce reaches both the page and the policy.
    ASSERT_NE(embedded_file("ui/ticket.html")->find("__KV_STYLE_NONCE__"), std::string_view::npos);
    auto ticket = local_page(local + "/ticket.html");
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->body.find("__KV_STYLE_NONCE__"), std::string::npos);
    // The nonce put into the ticket page is also named in its Content-Security-Policy header.
    EXPECT_NE(ticket->headers.find("'nonce-"), std::string::npos);

    // Refused: other letter case, "..", percent-encoding, unknown files, subfolders, dot-files,
    // look-alike origins and other origins.
    for (const std::string& bad :
         {local + "/INDEX.HTML", local + "/../index.html", local + "/%69ndex.html",
          local + "/nothing.html", local + "/ui/index.html", local + "/.hidden",
          local + "x/index.html", std::string("https://svc.example/index.html")}) {
        EXPECT_FALSE(local_page(bad)) << bad;
    }
}

TEST(LocalPages, TheSchemeHandlerAnswersWithTheFileOrNotFound) {
    struct Case {
        std::string uri;
        int status;
    };
    for (const Case& c : std::vector<Case>{{local + "/app.js", 200},
                                           {local + "/", 200},
                                           {local + "/secret.txt", 404},
                                           {local + "/../../Windows/win.ini", 404},
                                           {"kelvora://elsewhere/app.js", 404}}) {
        test::FakeEnvironment env;
        test::FakeResourceRequested args;
        args.request.uri = c.uri;
        // The handler always returns S_OK and sets a response; the outcome is carried in the
        // status.
        ASSERT_EQ(serve_local(&env, &args), S_OK) << c.uri;
        EXPECT_EQ(env.status, c.status) << c.uri;
        EXPECT_EQ(args.response, &env.response) << c.uri;
        if (c.status == 200) {
            EXPECT_TRUE(env.had_content);
            EXPECT_NE(env.headers.find(L"Content-Security-Policy: "), std::wstring::npos);
        } else {
            // A 404 carries no body.
            EXPECT_TRUE(env.body.empty()) << c.uri;
        }
    }
    test::FakeEnvironment env;
    test::FakeResourceRequested args;
    args.request.uri = local + "/app.js";
    serve_local(&env, &args);
    // The served bytes equal the embedded file, and the content type names UTF-8.
    EXPECT_EQ(env.body, std::string(*embedded_file("ui/app.js")));
    EXPECT_NE(env.headers.find(L"Content-Type: text/javascript; charset=utf-8"),
              std::wstring::npos);
}

TEST(PrintOutcome, ErrorCodeFirstThenStatus) {
    EXPECT_TRUE(print_outcome(S_OK, COREWEBVIEW2_PRINT_STATUS_SUCCEEDED));
    // The error code is S_OK here, so the status alone decides, and its number appears in the
    // error.
    auto unavailable = print_outcome(S_OK, COREWEBVIEW2_PRINT_STATUS_PRINTER_UNAVAILABLE);
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error(), "print status 1");
    auto other = print_outcome(S_OK, COREWEBVIEW2_PRINT_STATUS_OTHER_ERROR);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "print status 2");
    // A failed code fails the print even when the status reports success.
    auto aborted = print_outcome(E_ABORT, COREWEBVIEW2_PRINT_STATUS_SUCCEEDED);
    ASSERT_FALSE(aborted);
    // With the system's message before it where the system has one.
    EXPECT_TRUE(aborted.error().ends_with("(0x80004004)")) << aborted.error();
}

TEST(ErrorText, SystemMessageThenTheCode) {
    const std::string memory = hresult_text(E_OUTOFMEMORY);
    EXPECT_TRUE(memory.ends_with(" (0x8007000E)")) << memory;
    EXPECT_GT(memory.size(), std::string(" (0x8007000E)").size());
    // A code with no system message gives only the code in parentheses.
    EXPECT_EQ(hresult_text(HRESULT(0x8FFF1234)), "(0x8FFF1234)");
}

TEST(Text, Utf8RoundTripAndMenuText) {
    const std::string bengali = "প্রিন্টার… / Printers…";
    EXPECT_EQ(utf8(wide(bengali)), bengali);
    // Ampersands are doubled, since a Win32 menu reads a single & as a mnemonic marker.
    EXPECT_EQ(menu_text("Fish & Chips"), L"Fish && Chips");
    // An invalid UTF-8 byte becomes U+FFFD, encoded EF BF BD, so the conversion never fails.
    EXPECT_EQ(utf8(wide(std::string("a\xff"))), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kv::win
