// The main window's way out of the page it starts on, in the real GTK/WebKitGTK shell: loads the
// application starts that fail, never get an answer, or end where the policy refuses to go. The
// page being left waits for the window to move on and offers nothing meanwhile, so none of these
// may leave the window where it is, or on the engine's bare error page.
#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/build_paths.hpp"
#include "platform/gtk/gtk.shell.hpp"
#include "platform/window_steps.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

class Server {
  public:
    Server() {
        http_.Get("/away", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/refused-page");
        });
        // Takes the request and never answers (until the test ends).
        http_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            released_.wait_for(lock, 120s, [this] { return stopping_; });
            res.set_content("late", "text/plain");
        });
        http_.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("<!doctype html><title>" + req.path + "</title><p>page</p>",
                            "text/html");
        });
        http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard lock(mutex_);
            paths_.push_back(req.path);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        port_ = http_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { http_.listen_after_bind(); });
    }
    ~Server() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        released_.notify_all();
        http_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int count(const std::string& path) {
        std::lock_guard lock(mutex_);
        return int(std::count(paths_.begin(), paths_.end(), path));
    }

  private:
    httplib::Server http_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool stopping_ = false;
    std::vector<std::string> paths_;
};

// A loopback address nobody listens on: connections to it are refused at once.
std::string refused_address() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/gone";
}

using test::Step;

// Runs `steps` in a real shell whose window "main" starts on the server's /top and waits on its
// /crash-page. Returns the step that did not finish within `limit` in all, or "".
std::string run_steps(gtk::GtkShell& shell, Server& server, std::vector<Step>& steps,
                      std::chrono::seconds limit) {
    WindowSpec desc;
    desc.label = "main";
    desc.url = server.url("/top");
    desc.navigation_hook = true;
    desc.restore_state = false;
    desc.crash_url = server.url("/crash-page");
    return test::run_window_steps(shell, desc, steps, limit);
}

class WindowLoads : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = std::filesystem::temp_directory_path() /
                ("kv-window-loads-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home_);
        shell_ = std::make_unique<gtk::GtkShell>(gtk::ShellOptions{
            false, home_ / "config", home_ / "data", home_ / "cache", test::webext_dir});
        // The application's policy in small: nothing whose address says "refused".
        ShellHandlers h;
        h.navigation = [this](const std::string&, const Navigation& n) {
            const bool refused = n.url.find("refused") != std::string::npos;
            if (refused && on_refusal) on_refusal();
            return !refused;
        };
        h.navigation_check = [](const std::string&, const Navigation& n) {
            return n.url.find("refused") != std::string::npos ? FrameCheck::main_refused
                                                              : FrameCheck::allowed;
        };
        shell_->set_handlers(h);
    }
    void TearDown() override {
        shell_.reset();
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }
    // The shell's own load, as the application's start, sign-in and hand-over make.
    std::function<void()> go(std::string url) {
        return [this, url] { (void)shell_->navigate("main", url); };
    }
    bool showing(const std::string& url) { return shell_->current_url("main") == url; }

    Server server;
    std::filesystem::path home_;
    std::unique_ptr<gtk::GtkShell> shell_;
    std::function<void()> on_refusal;
};

// A load that fails (here: nobody listens) starts the window again on its first page, which can
// act; when it keeps failing, the window waits on its crash page. Never the engine's error page.
TEST_F(WindowLoads, AFailedLoadStartsTheWindowAgainNeverTheEnginesErrorPage) {
    const std::string gone = refused_address();
    std::vector<Step> steps = {
        {"the first page loads", [] {}, [&] { return server.count("/top") == 1; }}};
    for (int i = 2; i <= 6; ++i) {
        steps.push_back(
            {"failure " + std::to_string(i - 1) + ": the first page again", go(gone),
             [this, i] { return server.count("/top") == i && showing(server.url("/top")); }});
    }
    steps.push_back({"failing again and again: the crash page", go(gone), [&] {
                         return server.count("/crash-page") == 1 && server.count("/top") == 6 &&
                                showing(server.url("/crash-page"));
                     }});
    const std::string failed = run_steps(*shell_, server, steps, 60s);
    EXPECT_EQ(failed, "") << "timed out at: " << failed;
}

// A service that takes the request and never answers: the window gives up on it and waits on
// its crash page, rather than on the page it was leaving for ever.
TEST_F(WindowLoads, AnAnswerThatNeverComesEndsOnTheCrashPage) {
    std::chrono::steady_clock::time_point asked;
    std::vector<Step> steps = {
        {"the first page loads", [] {}, [&] { return server.count("/top") == 1; }},
        {"the window is sent to an address that never answers",
         [&] {
             asked = std::chrono::steady_clock::now();
             go(server.url("/stall"))();
         },
         [&] { return server.count("/stall") == 1; }},
        {"the crash page", [] {},
         [&] { return server.count("/crash-page") == 1 && showing(server.url("/crash-page")); }},
    };
    const std::string failed = run_steps(*shell_, server, steps, 75s);
    EXPECT_EQ(failed, "") << "timed out at: " << failed;
    // Not given up on at once: a slow service still gets its time.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 15s);
}

// The load is redirected where the policy refuses to go: the page stays, which is right while the
// application acts on the refusal (a sign-out, a hand-over) and moves the window on itself; when
// nothing comes after it, the window must not stay where it was.
TEST_F(WindowLoads, AWayOutThePolicyRefusesEndsOnTheCrashPageUnlessTheWindowMovesOn) {
    bool follow = true;
    on_refusal = [&] {
        if (follow) shell_->post_ui(go(server.url("/followed")));
    };
    std::chrono::steady_clock::time_point followed_at;
    std::vector<Step> steps = {
        {"the first page loads", [] {}, [&] { return server.count("/top") == 1; }},
        {"refused, and the application moves the window on", go(server.url("/away")),
         [&] {
             followed_at = std::chrono::steady_clock::now();
             return server.count("/followed") == 1 && showing(server.url("/followed"));
         }},
        {"it stays there", [&] { follow = false; },
         [&] {
             return std::chrono::steady_clock::now() - followed_at > 8s &&
                    showing(server.url("/followed")) && server.count("/crash-page") == 0;
         }},
        {"refused, and nothing comes after it: the crash page", go(server.url("/away")),
         [&] { return server.count("/crash-page") == 1 && showing(server.url("/crash-page")); }},
    };
    const std::string failed = run_steps(*shell_, server, steps, 60s);
    EXPECT_EQ(failed, "") << "timed out at: " << failed;
    EXPECT_EQ(server.count("/refused-page"), 0);
    EXPECT_EQ(server.count("/away"), 2);
}

}  // namespace
}  // namespace kv
