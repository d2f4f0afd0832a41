// The main-frame navigation guard of the real GTK/WebKitGTK shell, with real iframes: a page on a
// loopback HTTP server, a navigation policy that refuses every address containing "refused", and
// the server's request log as the witness of what was (never) sent.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/config.hpp"
#include "platform/build_paths.hpp"
#include "platform/gtk/gtk.shell.hpp"
#include "platform/window_steps.hpp"
#include "shell/page_script.hpp"

namespace kv {
namespace {

// Loopback HTTP server for the guard tests. Its request log is the witness: a path the guard held
// back never shows up in it. A path the page fetches on purpose, such as "/slow-held-ok-42", shows
// that the page and its state lived on.
class Server {
  public:
    // cpp-httplib tries handlers in the order they are registered and takes the first that
    // matches. So the catch-all "/.*" must come last; anywhere earlier it would swallow every
    // specific route.
    Server() {
        // The top page has two iframes, one whose address the policy refuses for the main frame
        // and one it allows. window.kvAlive = 42 is the marker that later fetches append: seeing
        // 42 means the same document is still loaded.
        const char* top = R"(<!doctype html><title>top</title>
<iframe id="a" src="/frame-refused"></iframe>
<iframe id="b" src="/frame-ok"></iframe>
<script>window.kvAlive = 42;</script>)";
        // The lambda captures the pointer, not a copy. That is enough because it points at a
        // string literal with static storage.
        http_.Get("/top", [top](const httplib::Request&, httplib::Response& res) {
            res.set_content(top, "text/html");
        });
        http_.Get("/links", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"(<!doctype html><title>links</title>
<a id="blank" href="/orders/7?tab=items" target="_blank"><span id="inner">order</span></a>
<a id="plain" href="/plain">plain</a>)",
                            "text/html");
        });
        // The redirect target contains "refused", so the guard must hold back the redirected
        // main-frame load. The test then expects the Navigation it reports to name
        // "/redirect-away" as the address being left.
        http_.Get("/redirect-away", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/refused-page");
        });
        // The target also contains "refused", but it is loaded in an iframe. The steps expect it
        // to load anyway, because the refusal applies to the main frame only.
        http_.Get("/frame-redirect", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/frame-refused-after-redirect");
        });
        // A request of the page that is still in flight when the page navigates.
        http_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            // 1500 ms outlasts the 200 ms slow_then waits before acting, so the request is still
            // open when the guarded navigation is tried.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            res.set_content("ok", "text/plain");
        });
        http_.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
            // The MainFrame test below expects WebKit itself to end the web process when a load is
            // redirected here.
            res.set_redirect("file:///etc/hostname");
        });
        http_.Get("/to-local", [](const httplib::Request&, httplib::Response& res) {
            // Redirects into the shell's own local origin, with a fragment, so that a web page is
            // seen trying to reach the local page.
            res.set_redirect(std::string(config::local_origin) + "/index.html#login?bye=1");
        });
        http_.Get("/to-data", [](const httplib::Request&, httplib::Response& res) {
            // The test expects this redirect to bring the window back to the page it left, as
            // about:blank does.
            res.set_redirect("data:text/html,<title>data</title>");
        });
        // A frame of another site that sends the top window wherever the page's message says.
        http_.Get("/frame-top", [](const httplib::Request&, httplib::Response& res) {
            // The frame moves the top window to whatever address it is sent in a message. That
            // makes a top navigation started by a frame, not by the top document.
            res.set_content(
                "<!doctype html><script>addEventListener('message', (e) => { top.location = "
                "e.data; });</script>",
                "text/html");
        });
        // The iframe address comes verbatim from the "frame" query parameter. onload sets kvFrame,
        // and kvAlive = 42 plays the same role as on "/top".
        http_.Get("/framed", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("<!doctype html><title>framed</title><iframe id=\"f\" src=\"" +
                                req.get_param_value("frame") +
                                "\" onload=\"window.kvFrame = 1\"></iframe><script>"
                                "window.kvAlive = 42;</script>",
                            "text/html");
        });
        http_.Get("/to-blank", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("about:blank");
        });
        // Every other path answers with a small page, so marker fetches such as "/alive-again-42"
        // succeed and get logged.
        http_.Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><p>page</p>", "text/html");
        });
        // Runs once per handled request on a server worker thread. req.path excludes the query
        // string, so "/framed?frame=..." is logged as "/framed".
        http_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
            std::lock_guard lock(mutex_);
            paths_.push_back(req.path);
        });
        // Picks a free port on the loopback interface, so parallel test runs do not collide.
        port_ = http_.bind_to_any_port("127.0.0.1");
        // listen_after_bind blocks until stop(), which is why it runs on its own thread.
        thread_ = std::thread([this] { http_.listen_after_bind(); });
    }
    // stop() must come before join(), since the listening thread only returns once the server is
    // stopped.
    ~Server() {
        http_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Counts exact path matches. The tests use it where a page is requested more than once, e.g.
    // "/top" after each recovery.
    int count(const std::string& path) {
        std::lock_guard lock(mutex_);
        return int(std::count(paths_.begin(), paths_.end(), path));
    }
    bool saw(const std::string& path) {
        std::lock_guard lock(mutex_);
        for (auto& p : paths_) {
            if (p == path) return true;
        }
        return false;
    }

  private:
    httplib::Server http_;
    int port_ = 0;
    std::thread thread_;
    // Guards paths_, which server threads append to while the test thread reads it through count
    // and saw.
    std::mutex mutex_;
    std::vector<std::string> paths_;
};

// Starts a slow request of the page, runs `act` 200 ms later, and reports how the request ended
// together with the page's own state: "/slow-<tag>-ok-42" when both survived.
std::string slow_then(const std::string& tag, const std::string& act) {
    // On success t is the body "ok", on failure 'failed'; then the page fetches
    // "/slow-<tag>-<t>-<kvAlive>". With tag "held", an intact page with a finished request logs
    // "/slow-held-ok-42", and an aborted request logs "/slow-held-failed-42". `act` runs 200 ms
    // after the fetch starts, while "/slow" is still sleeping.
    return "fetch('/slow').then(r => r.text()).then(t => t, e => 'failed').then(t => "
           "fetch('/slow-" +
           tag + "-' + t + '-' + window.kvAlive)); setTimeout(() => { " + act + " }, 200);";
}

// A substring test, so "/frame-refused", "/frame-refused-2" and "/frame-refused-after-redirect"
// count as refused too.
bool refused(const std::string& url) {
    return url.find("refused") != std::string::npos;
}

using test::Step;

// Runs `steps` in a real shell whose window "main" starts on `url` (with `page_script`, and
// `crash_url` and `stopped_url`). Returns the step that did not finish within `limit` in all, or
// "".
std::string run_steps(gtk::GtkShell& shell, std::vector<Step>& steps, const std::string& url,
                      const std::string& page_script,
                      std::chrono::seconds limit = std::chrono::seconds(20),
                      const std::string& crash_url = "", const std::string& stopped_url = "") {
    // navigation_hook is set, so the shell's handlers are consulted for this window's navigations.
    WindowSpec desc;
    desc.label = "main";
    desc.url = url;
    desc.page_script = page_script;
    desc.navigation_hook = true;
    desc.restore_state = false;
    desc.crash_url = crash_url;
    desc.stopped_url = stopped_url;
    return test::run_window_steps(shell, desc, steps, limit);
}

// The directory name carries the process id, so concurrent test processes do not share a profile.
// create_directories does nothing if the directory already exists.
std::filesystem::path temp_home(const char* name) {
    auto home = std::filesystem::temp_directory_path() /
                (std::string(name) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    return home;
}

TEST(NavGuard, MainFrameHeldBackIframesLoad) {
    Server server;
    auto home =
        std::filesystem::temp_directory_path() / ("kv-navguard-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    // Each shell gets its own config, data and cache directories under the temporary home.
    gtk::GtkShell shell({false, home / "config", home / "data", home / "cache", test::webext_dir});

    std::vector<Navigation> main_navs;
    std::vector<std::string> asked;
    ShellHandlers h;
    // Records every main-frame navigation the shell reports. Returning false for a refused address
    // is what holds it back.
    h.navigation = [&](const std::string&, const Navigation& n) {
        main_navs.push_back(n);
        return !refused(n.url);
    };
    // Records every address checked. The steps expect iframes answered with main_refused to load
    // anyway, so this answer only acts in the main frame.
    h.navigation_check = [&](const std::string&, const Navigation& n) {
        asked.push_back(n.url);
        return refused(n.url) ? FrameCheck::main_refused : FrameCheck::allowed;
    };
    shell.set_handlers(h);

    // Being offered to the handler does not mean the load happened; the server log tells whether a
    // request was sent.
    auto navigated_to = [&](const std::string& url) {
        for (auto& n : main_navs) {
            if (n.url == url) return true;
        }
        return false;
    };
    auto current = [&] { return shell.current_url("main").value_or(""); };
    auto other_site = [&](const std::string& path) {
        std::string u = server.url(path);
        return "http://localhost" + u.substr(std::string("http://127.0.0.1").size());
    };

    std::vector<Step> steps = {
        {"the window leaves its local page for the web",
         [&] { (void)shell.run_script("main", "location.href = '" + server.url("/top") + "';"); },
         [&] { return current() == server.url("/top"); }},
        {"the page and both iframes load, the refused one too", [] {},
         [&] {
             // The refused iframe must reach the server as well, proving the guard left it alone.
             return server.saw("/top") && server.saw("/frame-ok") && server.saw("/frame-refused");
         }},
        // Each refusal comes while a slow request of the page is in flight: the request must end
        // well, and the page answer afterwards with its state intact.
        {"a refused main-frame address is held back and the page stays",
         [&] {
             (void)shell.run_script("main", slow_then("held", "location.href = '/refused-page';"));
         },
         [&] { return navigated_to(server.url("/refused-page")); }},
        {"the page is still alive, its request included", [] {},
         [&] { return server.saw("/slow-held-ok-42"); }},
        {"a refused address on another site is held back too",
         [&] {
             (void)shell.run_script(
                 "main",
                 slow_then("cross", "location.href = '" + other_site("/refused-cross") + "';"));
         },
         [&] {
             // Both parts are needed: the handler saw the cross-site address, and the page's
             // request ended well in the same document.
             return navigated_to(other_site("/refused-cross")) && server.saw("/slow-cross-ok-42");
         }},
        {"an iframe loads while the page's request is in flight",
         [&] {
             (void)shell.run_script(
                 "main",
                 slow_then("frame", "document.getElementById('a').src = '/frame-refused-2';"));
         },
         [&] { return server.saw("/frame-refused-2") && server.saw("/slow-frame-ok-42"); }},
        {"a redirect of the main frame to a refused address is held back",
         [&] { (void)shell.run_script("main", "location.href = '/redirect-away';"); },
         [&] { return navigated_to(server.url("/refused-page")) && server.saw("/redirect-away"); }},
        {"still alive after the redirect",
         [&] {
             (void)shell.run_script(
                 "main", "setTimeout(() => fetch('/alive-again-' + window.kvAlive), 300);");
         },
         [&] { return server.saw("/alive-again-42"); }},
        {"a redirect of the main frame or of an iframe to a local page or about: is refused",
         [&] {
             (void)shell.run_script("main",
                                    "location.href = '/to-local'; setTimeout(() => "
                                    "document.getElementById('b').src = '/to-blank', 300);");
         },
         [&] { return server.saw("/to-local") && server.saw("/to-blank"); }},
        {"the page lives on after both",
         [&] {
             (void)shell.run_script(
                 "main",
                 "setTimeout(() => fetch('/alive-local-' + window.kvAlive + '-' + "
                 "location.pathname), 600);");
         },
         [&] { return server.saw("/alive-local-42-/top"); }},
        {"a redirect of the main frame to about:blank brings the window back to the page it left",
         [&] { (void)shell.run_script("main", "location.href = '/to-blank';"); },
         [&] {
             // "/to-blank" is counted twice because the iframe fetched it in the step before.
             // "/top" becomes 2 because the window reloads the page it left.
             return server.count("/to-blank") == 2 && server.count("/top") == 2 &&
                    shell.current_url("main") == server.url("/top");
         }},
        {"and so does one to data:",
         [&] { (void)shell.run_script("main", "location.href = '/to-data';"); },
         [&] {
             // One more return to the page it left takes "/top" to 3.
             return server.count("/to-data") == 1 && server.count("/top") == 3 &&
                    shell.current_url("main") == server.url("/top");
         }},
        {"an iframe redirected to a refused address loads",
         [&] {
             (void)shell.run_script("main",
                                    "document.getElementById('b').src = '/frame-redirect';");
         },
         [&] { return server.saw("/frame-refused-after-redirect"); }},
        {"an allowed main-frame navigation goes through",
         [&] { (void)shell.run_script("main", "location.href = '/ok-page';"); },
         [&] { return current() == server.url("/ok-page"); }},
        // Another site: should WebKit move the page to a new web process, the guard moves too.
        {"a navigation to another site goes through",
         [&] { (void)shell.run_script("main", "location.href = '" + other_site("/other") + "';"); },
         [&] { return current() == other_site("/other"); }},
        {"and a refused address is held back there as well",
         [&] {
             (void)shell.run_script("main",
                                    "location.href = '/refused-elsewhere'; setTimeout(() => "
                                    "fetch('/alive-elsewhere'), 300);");
         },
         [&] {
             // The relative path resolves against the current page on localhost, so the handler
             // sees the other-site address.
             return navigated_to(other_site("/refused-elsewhere")) &&
                    server.saw("/alive-elsewhere");
         }},
    };

    // The window starts on the shell's local page; the first step moves it to the web.
    std::string failed =
        run_steps(shell, steps, std::string(config::local_origin) + "/index.html", "");
    int code = failed.empty() ? 0 : 1;
    EXPECT_EQ(failed, "") << "timed out at: " << failed;
    EXPECT_EQ(code, 0);
    // What the server never received.
    EXPECT_FALSE(server.saw("/refused-page"));
    EXPECT_FALSE(server.saw("/refused-elsewhere"));
    EXPECT_FALSE(server.saw("/refused-cross"));
    // These would only be logged if a slow request had been cut off by a held-back navigation.
    EXPECT_FALSE(server.saw("/slow-held-failed-42"));
    EXPECT_FALSE(server.saw("/slow-cross-failed-42"));
    // The policy was asked about the iframes too, but never acted on them.
    EXPECT_TRUE(std::find(asked.begin(), asked.end(), server.url("/frame-refused")) != asked.end());
    // An iframe address reaching the main-frame handler would mean a subframe load was taken for
    // the main frame.
    for (auto& n : main_navs) {
        EXPECT_EQ(n.url.find("/frame-"), std::string::npos)
            << "iframe taken for the main frame: " << n.url;
    }
    // The page being left is told: the page itself, or the address that redirected.
    for (auto& n : main_navs) {
        // A plain navigation reports the page itself as the one being left.
        if (n.url == server.url("/ok-page")) EXPECT_EQ(n.leaving, server.url("/top"));
    }
    bool redirect_seen = false;
    for (auto& n : main_navs) {
        // For the redirect, the address being left is the one that redirected, not the page the
        // script ran on.
        if (n.url == server.url("/refused-page") && n.leaving == server.url("/redirect-away")) {
            redirect_seen = true;
        }
    }
    EXPECT_TRUE(redirect_seen);
    // The error_code overload keeps a failed cleanup from throwing at the end of the test.
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

// The web processes this test started (WebKit names them in their command).
std::vector<pid_t> web_processes() {
    // Reads /proc/<pid>/stat for each process and keeps the web processes whose parent is this
    // test process.
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Skips entries that are not process ids, such as "self".
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...
        auto close = line.rfind(')');
        // The kernel truncates the command name to 15 characters, which is why the match stops at
        // "Proces".
        if (close == std::string::npos || line.find("(WebKitWebProces") == std::string::npos)
            continue;
        // close + 2 skips ") " so the stream starts at the state field, followed by the parent
        // pid.
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        // Only direct children of this process, so web processes of other programs are never
        // killed.
        if (parent == ::getpid()) out.push_back(pid_t(std::stol(name)));
    }
    return out;
}

// A web process that ends leaves a blank view: the shell loads the window's first page again.
// WebKit ends it itself when a load is redirected to a file, before anyone is asked (the web
// process extension included: the policy check that ends it comes first).
TEST(NavGuard, CrashedWebProcessComesBackToTheFirstPage) {
    Server server;
    auto home = temp_home("kv-crash");
    gtk::GtkShell shell({false, home / "config", home / "data", home / "cache", test::webext_dir});
    ShellHandlers h;
    // Everything is allowed, so only the crash-recovery path decides what loads.
    h.navigation = [](const std::string&, const Navigation&) { return true; };
    h.navigation_check = [](const std::string&, const Navigation&) { return FrameCheck::allowed; };
    shell.set_handlers(h);
    // Counts kills that succeeded, so the kill step can tell it actually hit a process.
    std::size_t killed = 0;
    std::vector<Step> steps = {
        {"the first page loads", [] {}, [&] { return server.count("/top") == 1; }},
        {"it moves on", [&] { (void)shell.run_script("main", "location.href = '/elsewhere';"); },
         [&] { return shell.current_url("main") == server.url("/elsewhere"); }},
        {"a redirect to a file ends the web process (WebKit's own doing); the first page comes "
         "back",
         [&] { (void)shell.run_script("main", "location.href = '/to-file';"); },
         [&] { return server.saw("/to-file") && server.count("/top") == 2; }},
        {"an iframe's redirect to a file, the same",
         [&] { (void)shell.run_script("main", "document.getElementById('b').src = '/to-file';"); },
         [&] { return server.count("/to-file") == 2 && server.count("/top") == 3; }},
        {"its web process is killed",
         [&] {
             // kill returns 0 on success, adding one per process ended.
             for (pid_t pid : web_processes()) killed += ::kill(pid, SIGKILL) == 0;
         },
         [&] { return killed > 0 && server.count("/top") == 4; }},
        {"and the page works",
         [&] { (void)shell.run_script("main", "fetch('/after-' + kvAlive);"); },
         [&] { return server.saw("/after-42"); }},
    };
    // Each recovery reloads "/top": 1 at start, 2 after the main-frame file redirect, 3 after the
    // iframe's, 4 after the kill.
    std::string failed = run_steps(shell, steps, server.url("/top"), "");
    EXPECT_EQ(failed, "") << "timed out at: " << failed;
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

// A page that brings its web process down again and again: after a few quick recoveries the
// window waits on its crash page (never blank), then tries its first page again by itself.
TEST(NavGuard, ACrashSeriesWaitsOnTheCrashPageThenTriesAgain) {
    Server server;
    auto home = temp_home("kv-crash-series");
    gtk::GtkShell shell({false, home / "config", home / "data", home / "cache", test::webext_dir});
    ShellHandlers h;
    h.navigation = [](const std::string&, const Navigation&) { return true; };
    h.navigation_check = [](const std::string&, const Navigation&) { return FrameCheck::allowed; };
    shell.set_handlers(h);
    // kill's result is ignored; the checks go by the "/top" count instead.
    auto kill_all = [] {
        for (pid_t pid : web_processes()) ::kill(pid, SIGKILL);
    };
    std::vector<Step> steps = {
        {"the first page loads", [] {}, [&] { return server.count("/top") == 1; }}};
    // Five crash steps: after crash k the window has loaded "/top" k + 1 times, so i runs from 2
    // to 6.
    for (int i = 2; i <= 6; ++i) {
        steps.push_back({"crash " + std::to_string(i - 1) + ": the first page again", kill_all,
                         [&server, i] { return server.count("/top") == i; }});
    }
    std::chrono::steady_clock::time_point waiting_since;
    // The web process is what keeps ending, not the network: the page that says so.
    steps.push_back({"one crash too many: the stopped page, not a blank window", kill_all, [&] {
                         // Overwritten on every poll, so it ends holding the time of the check
                         // that passed, when the stopped page was first seen.
                         waiting_since = std::chrono::steady_clock::now();
                         // "/top" staying at 6 means the window did not reload the first page
                         // right away.
                         return server.saw("/stopped-page") && !server.saw("/crash-page") &&
                                server.count("/top") == 6;
                     }});
    steps.push_back(
        {"a while later, the first page again", [] {}, [&] { return server.count("/top") == 7; }});
    // 90 s leaves room for the wait on the stopped page before the retry.
    std::string failed = run_steps(shell, steps, server.url("/top"), "", std::chrono::seconds(90),
                                   server.url("/crash-page"), server.url("/stopped-page"));
    EXPECT_EQ(failed, "") << "timed out at: " << failed;
    const auto waited = std::chrono::steady_clock::now() - waiting_since;
    // The retry must come no sooner than 10 s after the stopped page appeared.
    EXPECT_GE(waited, std::chrono::seconds(10)) << "tried again at once";
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

// A frame of another site sends the top window somewhere: the top document never announced it,
// and the shell says so. An address only the top document may go to is refused in every frame
// at once, which leaves the page and its requests as they were; about:blank as well.
TEST(NavGuard, ANavigationAnotherFrameStartsIsNotTheTopDocuments) {
    Server server;
    auto home = temp_home("kv-frames");
    gtk::GtkShell shell({false, home / "config", home / "data", home / "cache", test::webext_dir});
    std::vector<Navigation> main_navs;
    std::vector<Navigation> asked;
    ShellHandlers h;
    h.navigation = [&](const std::string&, const Navigation& n) {
        main_navs.push_back(n);
        // Both kinds of address are held back when the main-frame handler is asked.
        return !refused(n.url) && n.url.find("top-only") == std::string::npos;
    };
    h.navigation_check = [&](const std::string&, const Navigation& n) {
        asked.push_back(n);
        // "top-only" from a frame is answered refused, in every frame, rather than main_refused.
        // The page and its slow request are expected to survive.
        if (n.url.find("top-only") != std::string::npos && !n.by_top) return FrameCheck::refused;
        return refused(n.url) ? FrameCheck::main_refused : FrameCheck::allowed;
    };
    shell.set_handlers(h);
    const std::string local = server.url("/x");
    const std::string frame =
        "http://localhost" +
        server.url("/frame-top").substr(std::string("http://127.0.0.1").size());
    const std::string framed = server.url("/framed?frame=" + frame);
    // The message goes to iframe "f", whose handler assigns top.location; slow_then checks the
    // page afterwards.
    auto send_top = [&](const std::string& tag, const std::string& to) {
        (void)shell.run_script(
            "main", slow_then(tag, "document.getElementById('f').contentWindow.postMessage('" + to +
                                       "', '*');"));
    };
    // Uses the first recorded navigation to that address and reports whether it was not started by
    // the top document.
    auto by_frame = [&](const std::string& url) {
        for (auto& n : main_navs) {
            if (n.url == url) return !n.by_top;
        }
        return false;
    };
    std::vector<Step> steps = {
        {"the page with a frame of another site", [] {},
         [&] { return shell.current_url("main") == framed && server.saw("/frame-top"); }},
        {"the frame is ready", [] {},
         [&] { return server.count("/framed") == 1 && shell.current_url("main") == framed; }},
        {"an address only the top document may use: refused at once, the request survives",
         [&] {
             (void)shell.run_script("main", "window.kvFrame = 0;");
             send_top("top-only", server.url("/top-only"));
         },
         [&] { return server.saw("/slow-top-only-ok-42"); }},
        {"about:blank from the frame: the page stays", [&] { send_top("blank", "about:blank"); },
         [&] { return server.saw("/slow-blank-ok-42"); }},
        {"an allowed page: the frame's navigation goes through, marked as not the top's",
         [&] { send_top("ok", server.url("/ok-by-frame")); },
         [&] { return shell.current_url("main") == server.url("/ok-by-frame"); }},
    };
    std::string failed = run_steps(shell, steps, framed, "");
    EXPECT_EQ(failed, "") << "timed out at: " << failed;
    // Refused at the check, so the server never got the request.
    EXPECT_FALSE(server.saw("/top-only"));
    EXPECT_TRUE(by_frame(server.url("/ok-by-frame")));
    for (auto& n : asked) {
        if (n.url == server.url("/top-only")) EXPECT_FALSE(n.by_top);
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

// The page script in the application's own engine: new windows become requests to open the
// address outside, which the guard holds back in the main frame and hands to the handler.
TEST(NavGuard, PageScriptSendsNewWindowsOut) {
    Server server;
    auto home = temp_home("kv-pagescript");
    gtk::GtkShell shell({false, home / "config", home / "data", home / "cache", test::webext_dir});
    std::vector<std::string> main_navs;
    ShellHandlers h;
    // Opening a new window shows up as a main-frame navigation to a ".invalid" address. Returning
    // false holds it back while the address is still recorded.
    h.navigation = [&](const std::string&, const Navigation& n) {
        main_navs.push_back(n.url);
        return n.url.find(".invalid") == std::string::npos;
    };
    h.navigation_check = [&](const std::string&, const Navigation& n) {
        return n.url.find(".invalid") == std::string::npos ? FrameCheck::allowed
                                                           : FrameCheck::main_refused;
    };
    shell.set_handlers(h);
    // Keeps the navigations that start with the open prefix and strips it; 32 is that prefix's
    // length.
    auto opened = [&]() {
        std::vector<std::string> out;
        for (auto& u : main_navs) {
            if (u.starts_with("https://open.kelvora.invalid/?u=")) out.push_back(u.substr(32));
        }
        return out;
    };
    auto encoded = [&](const std::string& path) {
        std::string out;
        for (char c : server.url(path)) {
            if (c == ':')
                out += "%3A";
            else if (c == '/')
                out += "%2F";
            else if (c == '?')
                out += "%3F";
            else if (c == '=')
                out += "%3D";
            else
                out += c;
        }
        return out;
    };
    // The same script is installed as the page script and run again by hand in a step, to check
    // that a second run changes nothing.
    auto script = service_page_script();
    std::vector<Step> steps = {
        {"the page loads with the markers set", [] {}, [&] { return server.saw("/links"); }},
        {"window.open of a relative path",
         [&] {
             (void)shell.run_script("main",
                                    "fetch('/open-returned-' + window.open('report?d=1'));");
         },
         [&] { return opened().size() == 1 && server.saw("/open-returned-null"); }},
        {"a second run of the script changes nothing; a _blank link goes out once",
         [&] {
             (void)shell.run_script("main", script);
             (void)shell.run_script("main", "document.getElementById('inner').click();");
         },
         [&] { return opened().size() == 2; }},
        {"markers",
         [&] {
             (void)shell.run_script(
                 "main", "fetch('/markers-' + window.__kvDesk + '-' + window.__kvDeskQ);");
         },
         [&] { return server.saw("/markers-1-1"); }},
        {"a plain link navigates in the window",
         [&] { (void)shell.run_script("main", "document.getElementById('plain').click();"); },
         [&] { return server.saw("/plain"); }},
    };
    std::string failed = run_steps(shell, steps, server.url("/links"), script);
    EXPECT_EQ(failed, "") << "timed out at: " << failed;
    // In the order the steps opened them, each once, with relative paths resolved against the
    // page.
    EXPECT_EQ(opened(),
              (std::vector<std::string>{encoded("/report?d=1"), encoded("/orders/7?tab=items")}));
    // The addresses went out through the handler only; the window never loaded them.
    EXPECT_FALSE(server.saw("/report"));
    EXPECT_FALSE(server.saw("/orders/7"));
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace kv
