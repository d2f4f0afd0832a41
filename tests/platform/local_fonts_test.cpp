// The fonts the local screens ask WebKitGTK for, in the real shell. Every family name the engine
// meets before one that is installed costs a search of all the system's fonts before the first
// paint; the local pages name Windows' and macOS's fonts first. On Linux they must start at the
// system's interface font, which is what they show anyway; and only the local pages: a service
// page keeps the fonts it names.
#include <gtest/gtest.h>

#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/config.hpp"
#include "platform/build_paths.hpp"
#include "platform/gtk/gtk.shell.hpp"
#include "platform/window_steps.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

const char* service_page = R"(<!doctype html><meta charset="utf-8"><style>
:root { --font: "Segoe UI", "Page Font", serif; }
body { font: 15px var(--font); }
</style><p>page</p>)";

class LocalFonts : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = std::filesystem::temp_directory_path() /
                ("kv-local-fonts-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home_);
        shell_ = std::make_unique<gtk::GtkShell>(gtk::ShellOptions{
            false, home_ / "config", home_ / "data", home_ / "cache", test::webext_dir});
        http_.Get("/page", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(service_page, "text/html; charset=utf-8");
        });
        port_ = http_.bind_to_any_port("127.0.0.1");
        serving_ = std::thread([this] { http_.listen_after_bind(); });
    }
    void TearDown() override {
        shell_.reset();
        http_.stop();
        serving_.join();
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }

    // The font family each page's body resolves to, read once the page has loaded; the window
    // starts on the first page and is sent to each of the others in turn.
    std::vector<std::optional<std::string>> body_fonts(const std::vector<std::string>& urls) {
        ShellHandlers h;
        h.navigation = [](const std::string&, const Navigation&) { return true; };
        h.navigation_check = [](const std::string&, const Navigation&) {
            return FrameCheck::allowed;
        };
        shell_->set_handlers(h);
        std::vector<std::optional<std::string>> fonts(urls.size());
        std::vector<test::Step> steps;
        for (std::size_t i = 0; i < urls.size(); ++i) {
            const std::string url = urls[i];
            auto* font = &fonts[i];
            std::function<void()> go = [] {};
            if (i > 0) go = [this, url] { (void)shell_->navigate("main", url); };
            steps.push_back({url + " loads", go, [this, url] {
                                 WebKitWebView* view = shell_->web_view("main");
                                 return view && !webkit_web_view_is_loading(view) &&
                                        shell_->current_url("main") == url;
                             }});
            steps.push_back({url + " tells its font", [this, font] { ask_font(font); },
                             [font] { return font->has_value(); }});
        }
        WindowSpec desc;
        desc.label = "main";
        desc.url = urls.front();
        desc.restore_state = false;
        const std::string failed = test::run_window_steps(*shell_, desc, steps, 90s);
        EXPECT_EQ(failed, "") << "timed out at: " << failed;
        return fonts;
    }

    void ask_font(std::optional<std::string>* font) {
        const char* script = "getComputedStyle(document.body).fontFamily";
        webkit_web_view_evaluate_javascript(
            shell_->web_view("main"), script, -1, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                auto* out = static_cast<std::optional<std::string>*>(data);
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view),
                                                                             result, nullptr);
                if (!value) {
                    *out = "(no answer)";
                    return;
                }
                gchar* text = jsc_value_to_string(value);
                *out = text;
                g_free(text);
                g_object_unref(value);
            },
            font);
    }

    std::filesystem::path home_;
    std::unique_ptr<gtk::GtkShell> shell_;
    httplib::Server http_;
    int port_ = 0;
    std::thread serving_;
};

TEST_F(LocalFonts, TheLocalScreensStartAtTheSystemsInterfaceFont) {
    const std::string local(config::local_origin);
    const std::vector<std::string> pages = {local + "/index.html", local + "/index.html#login",
                                            local + "/printer.html"};
    const auto fonts = body_fonts(pages);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        ASSERT_TRUE(fonts[i]) << pages[i];
        const std::string& font = *fonts[i];
        EXPECT_EQ(font.rfind("system-ui,", 0), 0u) << pages[i] << ": " << font;
        for (const char* absent : {"Segoe", "Nirmala", "Sangam", "apple"}) {
            EXPECT_EQ(font.find(absent), std::string::npos) << pages[i] << ": " << font;
        }
    }
}

TEST_F(LocalFonts, AServicePageKeepsTheFontsItNames) {
    const auto fonts = body_fonts({"http://127.0.0.1:" + std::to_string(port_) + "/page"});
    ASSERT_TRUE(fonts[0]);
    EXPECT_EQ(*fonts[0], "\"Segoe UI\", \"Page Font\", serif");
}

}  // namespace
}  // namespace kv
