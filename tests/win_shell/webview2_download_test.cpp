// Downloads and the sign-out's clearing on WebView2, against stand-ins of its download and
// profile objects: what may be saved, where and under which name, what is told at the end, and
// which kinds and origins a sign-out clears.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "base/json.hpp"
#include "platform/win/webview2.data.hpp"
#include "platform/win/webview2.download.hpp"
#include "platform/win/webview2.origins.hpp"
#include "platform/win/win.convert.hpp"
#include "webview2_double.hpp"

namespace kv::win {
namespace {

namespace fs = std::filesystem;
using test::FakeDownloadStarting;
using test::FakeNavigationStarting;

// The service's base address; `page` is the document each test window starts on, and `export_url`
// is the address every download in this file comes from.
const std::string service = std::string(config::service_base);
const std::string page = service + "/admin/reports";
const std::string export_url = service + "/admin/reports/export.csv";

// A fresh folder of its own for each test, gone afterwards.
struct Folder {
    // Unique per Folder: process id, tick count and a counter that rises with every Folder, so two
    // folders made in the same millisecond still differ.
    fs::path path;
    Folder() {
        wchar_t tmp[MAX_PATH];
        GetTempPathW(MAX_PATH, tmp);
        path = fs::path(tmp) / ("kv-dl-" + std::to_string(GetCurrentProcessId()) + "-" +
                                std::to_string(GetTickCount64()) + "-" + std::to_string(++n));
        fs::create_directories(path);
    }
    ~Folder() {
        std::error_code ec;
        // The error_code overload, so a failed removal does not throw out of the destructor.
        fs::remove_all(path, ec);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path))
            out.push_back(utf8(e.path().filename().wstring()));
        // Sorted, so a comparison with an expected list does not depend on the directory's
        // iteration order.
        std::sort(out.begin(), out.end());
        return out;
    }
    static inline int n = 0;
};

struct Ends {
    std::vector<std::pair<std::string, bool>> seen;
    DownloadEnded fn() {
        // Records each end as (name, saved); the lambda captures `this`, so the Ends must outlive
        // every download it is handed to.
        return [this](const std::string& name, bool saved) { seen.emplace_back(name, saved); };
    }
};

// The core's rule stands in: the main window's pages may save.
struct Rule {
    std::vector<DownloadRequest> asked;
    bool allow = true;
    // Every navigation is let through, so only the download decision can refuse; each download
    // request is recorded and answered with `allow`.
    ShellHandlers handlers() {
        ShellHandlers h;
        h.navigation = [](const std::string&, const Navigation&) { return true; };
        h.download = [this](const std::string&, const DownloadRequest& r) {
            asked.push_back(r);
            return allow;
        };
        return h;
    }
};

MainFrame main_window() {
    MainFrame f;
    f.label = "main";
    f.hook = true;
    // The window's committed page is `page`, which the tests later expect as the page a download
    // request names.
    new_document(f, page);
    return f;
}

// The top document follows a link to `url`, announced as a user's action or not; or a frame
// sends the window there (nothing announced).
void navigate(MainFrame& f, const ShellHandlers& h, const std::string& url, bool announced,
              bool user) {
    std::optional<std::string> load;
    if (announced) {
        // The announcement is "kv-nav ", three flag characters and a space before the address; the
        // first flag is "u" for a user's action or "-" otherwise.
        top_announced(f, h, std::string("kv-nav ") + (user ? "u" : "-") + "-- " + url, load);
    }
    FakeNavigationStarting go;
    go.uri = url;
    // Without an announcement the navigation reaches the window unannounced, as one a frame
    // started would.
    main_navigation_starting(f, h, &go);
}

TEST(Downloads, OnlyWhatTheTopDocumentAskedForByAUserAction) {
    struct Case {
        const char* what;
        bool announced;
        bool user;
        bool download_link;
        bool hook;
        bool saved;
    };
    // Only a user's action announced by the top document saves, and only in a window with the
    // hook; the script row differs from the first only in its user flag.
    const std::vector<Case> cases = {
        {"a link the user followed", true, true, false, true, true},
        {"a download link the user followed", true, true, true, true, true},
        {"the page's own script, no user action", true, false, false, true, false},
        {"a frame sending the window there", false, false, false, true, false},
        {"a window without the hook", true, true, false, false, false},
    };
    for (const Case& c : cases) {
        Folder dir;
        Rule rule;
        auto h = rule.handlers();
        MainFrame f = main_window();
        f.hook = c.hook;
        if (c.download_link) {
            std::optional<std::string> load;
            // The second flag "d" marks the announced link as a download link; this row saves like
            // a plain followed link.
            top_announced(f, h, "kv-nav ud- " + export_url, load);
        } else {
            navigate(f, h, export_url, c.announced, c.user);
        }
        FakeDownloadStarting d;
        d.operation.uri = export_url;
        Ends ends;
        download_starting(f, h, dir.path, &d, ends.fn());
        EXPECT_EQ(d.handled, TRUE) << c.what;  // never WebView2's download bar
        // Cancel is FALSE exactly when the download may go on.
        EXPECT_EQ(d.cancel == FALSE, c.saved) << c.what;
        if (c.saved) {
            ASSERT_EQ(rule.asked.size(), 1u) << c.what;
            EXPECT_EQ(rule.asked[0].page, page) << c.what;
            // No other file is in the folder, so the file keeps the name "export.csv" with no
            // number added.
            EXPECT_EQ(d.result, (dir.path / L"export.csv").wstring()) << c.what;
            // Finishing the fake operation is what triggers the DownloadEnded callback, with saved
            // true for a completed download.
            d.operation.end(COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED);
            ASSERT_EQ(ends.seen.size(), 1u) << c.what;
            EXPECT_EQ(ends.seen[0], std::make_pair(std::string("export.csv"), true)) << c.what;
        } else {
            EXPECT_FALSE(d.result_set) << c.what;
            EXPECT_TRUE(dir.names().empty()) << c.what;
            EXPECT_TRUE(ends.seen.empty()) << c.what;
        }
    }
}

// The navigation id 3 lets the later announcement be matched against a navigation that has already
// started.
TEST(Downloads, TheUsersClickCountsWhenItsWordComesLate) {
    // The navigation to the export starts before the top document's message arrives: it goes on
    // as nobody's, and the late word still lets the user's export be saved.
    Folder dir;
    Rule rule;
    auto h = rule.handlers();
    MainFrame f = main_window();
    FakeNavigationStarting go;
    go.uri = export_url;
    go.id = 3;
    main_navigation_starting(f, h, &go);
    // Not cancelled: at this point the navigation belongs to no one, yet it still goes on.
    ASSERT_EQ(go.cancel, FALSE);
    std::optional<std::string> load;
    top_announced(f, h, "kv-nav u-- " + export_url, load);
    // The navigation went ahead, so the late word asks for no load of its own.
    EXPECT_FALSE(load);
    FakeDownloadStarting d;
    d.operation.uri = export_url;
    Ends ends;
    download_starting(f, h, dir.path, &d, ends.fn());
    EXPECT_EQ(d.cancel, FALSE);
    // The file exists before anything is written, because the download step creates it.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"export.csv"});
    // Heard once: the same word again grants nothing more.
    FakeDownloadStarting again;
    again.operation.uri = export_url;
    download_starting(f, h, dir.path, &again, ends.fn());
    // The second download from the same address is cancelled: the late word was used up by the
    // first.
    EXPECT_EQ(again.cancel, TRUE);
}

TEST(Downloads, TheCoreRuleDecides) {
    Folder dir;
    Rule rule;
    rule.allow = false;  // a page the window may not show
    auto h = rule.handlers();
    MainFrame f = main_window();
    navigate(f, h, export_url, true, true);
    FakeDownloadStarting d;
    d.operation.uri = export_url;
    Ends ends;
    download_starting(f, h, dir.path, &d, ends.fn());
    EXPECT_EQ(d.cancel, TRUE);
    // The rule was asked once, so a refusal here comes from the core rule and not from a missing
    // user action.
    EXPECT_EQ(rule.asked.size(), 1u);
    EXPECT_TRUE(dir.names().empty());
}

TEST(Downloads, ACleanNewNameAndNothingOverwritten) {
    struct Case {
        std::wstring suggested;
        std::string saved_as;
    };
    // Both "export.csv" and "export (1).csv" exist, so the first row gets "(2)"; only the last
    // path component is kept, a .lnk gets ".txt" added, CON gets a leading underscore, a leading
    // dot is dropped, and an empty name becomes "download".
    const std::vector<Case> cases = {
        {L"C:\\Users\\u\\Downloads\\export.csv", "export (2).csv"},
        {L"C:\\Users\\u\\Downloads\\..\\..\\Start Menu\\run.lnk", "run.lnk.txt"},
        {L"C:\\Users\\u\\Downloads\\CON.csv", "_CON.csv"},
        {L"C:\\Users\\u\\Downloads\\.hidden", "hidden"},
        {L"", "download"},
    };
    for (const Case& c : cases) {
        Folder dir;
        // Files the user has already: never touched.
        std::ofstream(dir.path / L"export.csv") << "mine";
        std::ofstream(dir.path / L"export (1).csv") << "mine too";
        Rule rule;
        auto h = rule.handlers();
        MainFrame f = main_window();
        navigate(f, h, export_url, true, true);
        FakeDownloadStarting d;
        d.operation.uri = export_url;
        d.suggested = c.suggested;
        Ends ends;
        download_starting(f, h, dir.path, &d, ends.fn());
        ASSERT_EQ(d.cancel, FALSE) << c.saved_as;
        EXPECT_EQ(d.result, (dir.path / fs::path(wide(c.saved_as))).wstring()) << c.saved_as;
        // Made empty for the download, before WebView2 writes.
        EXPECT_TRUE(fs::exists(dir.path / fs::path(wide(c.saved_as)))) << c.saved_as;
        // The user's own file still holds its text, so the new download never opened it.
        std::ifstream mine(dir.path / L"export.csv");
        std::string text;
        std::getline(mine, text);
        EXPECT_EQ(text, "mine") << c.saved_as;
    }
}

TEST(Downloads, AFailedDownloadLeavesNothingAndIsTold) {
    Folder dir;
    Rule rule;
    auto h = rule.handlers();
    MainFrame f = main_window();
    navigate(f, h, export_url, true, true);
    FakeDownloadStarting d;
    d.operation.uri = export_url;
    Ends ends;
    download_starting(f, h, dir.path, &d, ends.fn());
    ASSERT_EQ(d.cancel, FALSE);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"export.csv"});
    // An interrupted download removes the file made for it and is reported with saved false.
    d.operation.end(COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED);
    EXPECT_TRUE(dir.names().empty());
    ASSERT_EQ(ends.seen.size(), 1u);
    EXPECT_EQ(ends.seen[0], std::make_pair(std::string("export.csv"), false));
    // Told once, whatever WebView2 reports after.
    d.operation.end(COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED);
    // The later COMPLETED is ignored: still one report.
    EXPECT_EQ(ends.seen.size(), 1u);

    // A folder where nothing can be made: cancelled, and told.
    Rule again;
    auto h2 = again.handlers();
    MainFrame g = main_window();
    navigate(g, h2, export_url, true, true);
    FakeDownloadStarting e;
    e.operation.uri = export_url;
    Ends told;
    // Two levels that do not exist: no file can be made there, so the download is cancelled at
    // once and reported unsaved.
    download_starting(g, h2, dir.path / L"missing" / L"deeper", &e, told.fn());
    EXPECT_EQ(e.cancel, TRUE);
    ASSERT_EQ(told.seen.size(), 1u);
    EXPECT_FALSE(told.seen[0].second);
}

TEST(Downloads, OneUserActionSavesOneDownload) {
    Folder dir;
    Rule rule;
    auto h = rule.handlers();
    MainFrame f = main_window();
    navigate(f, h, export_url, true, true);
    Ends ends;
    // Both downloads follow the one announced user action.
    FakeDownloadStarting first;
    first.operation.uri = export_url;
    download_starting(f, h, dir.path, &first, ends.fn());
    FakeDownloadStarting second;
    second.operation.uri = export_url;
    download_starting(f, h, dir.path, &second, ends.fn());
    EXPECT_EQ(first.cancel, FALSE);
    // The announcement was used up by the first download, so the second is refused.
    EXPECT_EQ(second.cancel, TRUE);
}

TEST(SignOutData, TheProfileWideKindsBitForBit) {
    // Every single kind but local storage (0x4) and IndexedDB (0x2), and no composite kind:
    // ALL_DOM_STORAGE (0x20), ALL_SITE (0x80) and ALL_PROFILE (0x4000) each take local storage.
    const int expected =
        0x1 | 0x8 | 0x10 | 0x40 | 0x100 | 0x200 | 0x400 | 0x800 | 0x1000 | 0x2000 | 0x8000;
    EXPECT_EQ(int(profile_wide_kinds()), expected);
    // The loop checks the two single kinds as well as the three composite ones: no bit of any of
    // them may be set.
    for (int composite : {0x20, 0x80, 0x4000, 0x4, 0x2}) {
        EXPECT_EQ(int(profile_wide_kinds()) & composite, 0) << composite;
    }
}

struct DevTools {
    std::vector<std::pair<std::wstring, std::string>> calls;
    std::string failing_origin;
    bool refuse_call = false;
    DevToolsCall fn() {
        // A fake DevTools call: it records method and params, and answers by the "origin" in the
        // params.
        return [this](const std::wstring& method, const std::wstring& params,
                      ICoreWebView2CallDevToolsProtocolMethodCompletedHandler* done) -> HRESULT {
            calls.emplace_back(method, utf8(params));
            const std::string origin = Json::parse(utf8(params))["origin"];
            // With refuse_call the call itself fails and the completion handler is never invoked.
            if (refuse_call && origin == failing_origin) return E_FAIL;
            // Otherwise the failing origin completes with E_ACCESSDENIED, and every other origin
            // completes with S_OK.
            done->Invoke(origin == failing_origin ? E_ACCESSDENIED : S_OK, L"{}");
            return S_OK;
        };
    }
};

TEST(SignOutData, EveryWebOriginSeenIsClearedButTheLocalPages) {
    Folder dir;
    const fs::path file = dir.path / L"web-origins.txt";
    {
        // The book is scoped so it is gone before the file is appended to and read again by a new
        // book.
        OriginBook book(file);
        for (const std::string& url :
             {service + "/admin", std::string("https://shop.localhost/menu"),
              std::string("https://pay.example:8443/form"),
              std::string("https://partner.example/kv-admin-hop"),
              std::string("https://partner.example/other"),
              std::string(config::local_origin) + "/index.html", std::string("about:blank"),
              std::string("data:text/html,x"), std::string("http://maps.example/")}) {
            // The local origin, about:blank and data: addresses are not among the expected
            // origins; the two partner.example addresses give one origin, and each other address
            // gives its scheme, host and port.
            book.note(url);
        }
    }
    // Kept across a restart: a damaged line is dropped, not taken as an origin.
    std::ofstream(file, std::ios::app) << "javascript:alert(1)\nhttps://x.example/path\n";
    OriginBook book(file);
    const auto origins = book.to_clear();
    const std::vector<std::string> expected = {
        service, "http://maps.example", "https://partner.example", "https://pay.example:8443",
        "https://shop.localhost"};
    ASSERT_FALSE(origins.empty());
    EXPECT_EQ(origins[0], expected[0]);  // the service's own first
    std::vector<std::string> sorted(origins.begin(), origins.end());
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> want = expected;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted, want);
    // After clearing, a new book on the same file holds only the service's origin, so clearing is
    // written to the file and the service is always kept.
    book.cleared();
    EXPECT_EQ(OriginBook(file).to_clear(), std::vector<std::string>{service});

    test::FakeProfile profile;
    DevTools devtools;
    int done_calls = 0;
    Status result = err("not called");
    // done is expected exactly once, after the profile clear and one DevTools call per origin.
    clear_site_data(&profile, devtools.fn(), origins, [&](Status s) {
        ++done_calls;
        result = std::move(s);
    });
    EXPECT_EQ(done_calls, 1);
    EXPECT_TRUE(result) << result.error();
    ASSERT_EQ(profile.cleared.size(), 1u);
    EXPECT_EQ(profile.cleared[0], profile_wide_kinds());
    // Only the kinds in profile_wide_kinds() are cleared profile-wide; nothing clears everything
    // at once.
    EXPECT_EQ(profile.all_calls, 0);
    ASSERT_EQ(devtools.calls.size(), origins.size());
    for (std::size_t i = 0; i < origins.size(); ++i) {
        EXPECT_EQ(devtools.calls[i].first, L"Storage.clearDataForOrigin");
        Json params = Json::parse(devtools.calls[i].second);
        EXPECT_EQ(params["origin"], origins[i]);
        // The two kinds the profile-wide clear leaves out are cleared per origin, in the order the
        // origins were given.
        EXPECT_EQ(params["storageTypes"], "local_storage,indexeddb");
    }
}

TEST(SignOutData, AFailureStillClearsTheRestAndIsReported) {
    // The origin fails in two ways: the call is refused, or its completion reports an error.
    for (const bool refuse_call : {false, true}) {
        test::FakeProfile profile;
        profile.answer = E_FAIL;
        DevTools devtools;
        devtools.failing_origin = "https://pay.example";
        devtools.refuse_call = refuse_call;
        int done_calls = 0;
        Status result;
        clear_site_data(&profile, devtools.fn(),
                        {"https://svc.example", "https://pay.example", "https://shop.example"},
                        [&](Status s) {
                            ++done_calls;
                            result = std::move(s);
                        });
        EXPECT_EQ(done_calls, 1);
        // The failure on pay.example stops nothing: all three origins are still asked.
        EXPECT_EQ(devtools.calls.size(), 3u);
        ASSERT_FALSE(result);
        // The error reported begins with the profile's failure, since the profile answered E_FAIL.
        EXPECT_TRUE(result.error().starts_with("profile: ")) << result.error();
    }
}

}  // namespace
}  // namespace kv::win
