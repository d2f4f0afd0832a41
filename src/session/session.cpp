/*
 * Carries out the desktop session steps against the service. start probes whether a login is
 * needed and otherwise moves the main window to the resume page; login posts the trimmed email and
 * the password as JSON, and either checks and opens the returned enter address or builds an answer
 * object for the page. hand_over and sign_out reset the shared alert state at once, then spawn
 * tasks that navigate the main window. Network calls each use a fresh ServiceClient through
 * run_transfer, while window work goes to the UI thread through on_ui or post_ui.
 */
#include "session/session.hpp"

#include <cstdint>
#include <utility>

#include "alerts/indicator.hpp"
#include "base/config.hpp"
#include "base/web_url.hpp"
#include "shell/app.hpp"
#include "shell/lifecycle.hpp"
#include "shell/startup_hooks.hpp"

namespace kv {

namespace {

// Decodes one UTF-8 sequence at `at`; a malformed byte counts as a one-byte character that is not
// white space.
char32_t decode_at(std::string_view s, std::size_t at, std::size_t& len) {
    const auto b = static_cast<unsigned char>(s[at]);
    // Checks the bounds first, so a sequence cut off at the end of the string never reads past it.
    auto cont = [&](std::size_t i) {
        return at + i < s.size() && (static_cast<unsigned char>(s[at + i]) & 0xC0) == 0x80;
    };
    auto bits = [&](std::size_t i) {
        return char32_t(static_cast<unsigned char>(s[at + i]) & 0x3F);
    };
    // Example: the bytes C3 A9 give ((0xC3 & 0x1F) << 6) | (0xA9 & 0x3F) = 0xC0 | 0x29 = U+00E9,
    // with len 2.
    if (b < 0x80) {
        len = 1;
        return b;
    }
    if ((b & 0xE0) == 0xC0 && cont(1)) {
        len = 2;
        return (char32_t(b & 0x1F) << 6) | bits(1);
    }
    if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
        len = 3;
        return (char32_t(b & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    }
    if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
        len = 4;
        return (char32_t(b & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    }
    // A lead byte without its continuation bytes yields U+FFFD and len 1, so the scan resumes at
    // the next byte.
    len = 1;
    return 0xFFFD;
}

// The code points of the Unicode White_Space property. U+FFFD is not among them, so malformed
// bytes are always kept by trim_white_space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The object shape the login page receives; `url` is null unless a checked service address is
// passed.
Json answer(bool ok, std::string code, std::string bn, std::string en, Json url) {
    Json a = Json::object();
    a["ok"] = ok;
    a["code"] = std::move(code);
    a["msg_bn"] = std::move(bn);
    a["msg_en"] = std::move(en);
    a["url"] = std::move(url);
    return a;
}

// Gives `fallback` when the body is not an object, or the key is missing, not a string or empty.
std::string non_empty_string(const Json& body, const char* key, std::string fallback) {
    if (body.is_object()) {
        auto it = body.find(key);
        if (it != body.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            return it->get<std::string>();
        }
    }
    return fallback;
}

// The work handed to other threads is built outside the coroutines: GCC 12 mishandles lambdas
// with non-trivial captures created inside a co_await expression.

auto navigate_call(App& app, std::string url) {
    return [&app, url = std::move(url)]() -> Status {
        if (!app.shell.window_info(main_label).exists) return {};
        return app.shell.navigate(main_label, url);
    };
}

// Wrapping the move-only client in a shared_ptr makes the lambda copyable.
auto probe_call(ServiceClient client, std::string url) {
    return [c = std::make_shared<ServiceClient>(std::move(client)), url = std::move(url)] {
        return c->get(url, {}, Read::head);
    };
}

auto login_call(ServiceClient client, std::string url, std::string body) {
    return [c = std::make_shared<ServiceClient>(std::move(client)), url = std::move(url),
            body = std::move(body)] {
        const std::vector<std::string> headers = {
            "X-Kelvora-Desktop: " + std::string(config::version),
            "Accept: application/json",
            "Content-Type: application/json",
        };
        return c->post(url, headers, body);
    };
}

// Moves the main window to `url` when it exists. A missing window is not an error.
Task<Status> navigate_main(App& app, std::string url) {
    auto call = navigate_call(app, std::move(url));
    co_return co_await on_ui(app, std::move(call));
}

// Runs the clear on the UI thread, then posts its completion back to the handler's own executor,
// so the awaiting coroutine never resumes on the UI thread.
Task<Status> clear_main_browsing_data(App& app) {
    Shell* shell = &app.shell;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Status)>(
        [shell](auto handler) {
            auto home = asio::get_associated_executor(handler);
            auto h = detail::share_handler(std::move(handler));
            shell->post_ui([shell, h, home] {
                shell->clear_browsing_data(main_label, [h, home](Status s) {
                    asio::post(home,
                               [h, s = std::move(s)]() mutable { std::move (*h)(std::move(s)); });
                });
            });
        },
        asio::use_awaitable);
}

}  // namespace

std::string trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = 1;
        if (!is_white_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    // Walk forward to find where the trailing run of white space starts.
    std::size_t end = begin;
    std::size_t at = begin;
    while (at < text.size()) {
        std::size_t len = 1;
        const bool space = is_white_space(decode_at(text, at, len));
        at += len;
        if (!space) end = at;
    }
    return std::string(text.substr(begin, end - begin));
}

// bye gives ".../index.html#login?bye=1", otherwise "#login".
std::string local_login_address(bool bye) {
    return std::string(config::local_origin) + "/index.html#" + (bye ? "login?bye=1" : "login");
}

// true after the window is sent to the resume page. false when the probe fails or answers non-2xx,
// an unreachable service included. An error only when the client cannot be made or navigation
// fails.
Task<Result<bool>> start(App& app, const ServiceTarget& service) {
    auto client = service_client(service);
    if (!client) co_return err(client.error());
    auto call = probe_call(std::move(*client), service.base + "/desktop/login-needed");
    auto response = co_await run_transfer(app.runtime, std::move(call));
    if (!response || response->status < 200 || response->status > 299) co_return false;
    auto moved = co_await navigate_main(app, service.base + "/desktop/resume");
    if (!moved) co_return err(moved.error());
    co_return true;
}

Task<Result<Json>> login(App& app, std::string email, std::string password,
                         const ServiceTarget& service) {
    auto client = service_client(service);
    if (!client) co_return err(client.error());

    Json request = Json::object();
    // The JSON object is emptied right after its single dump, leaving the body string as the only
    // copy of the password. The replace handler turns invalid UTF-8 into U+FFFD instead of
    // throwing.
    request["email"] = trim_white_space(email);
    request["password"] = std::move(password);
    auto call = login_call(std::move(*client), service.base + "/desktop/api/login",
                           request.dump(-1, ' ', false, Json::error_handler_t::replace));
    request = nullptr;
    auto response = co_await run_transfer(app.runtime, std::move(call));
    // A transport failure is an "offline" answer for the page, not an error.
    if (!response) {
        co_return answer(false, "offline", offline_bn, offline_en, nullptr);
    }

    // Only the JSON content counts, whatever the status; anything unreadable reads as null.
    auto parsed = parse_json(response->body, "the answer");
    Json reply = parsed ? std::move(*parsed) : Json(nullptr);

    // Success needs "ok" to be the boolean true; a truthy string or number counts as failure.
    const bool ok = reply.is_object() && reply.contains("ok") && reply["ok"].is_boolean() &&
                    reply["ok"].get<bool>();
    if (ok) {
        std::string enter;
        if (reply.contains("enter_url") && reply["enter_url"].is_string()) {
            enter = reply["enter_url"].get<std::string>();
        }
        // Read the way the web view will read it: a parser that differs (libcurl's, say, on
        // "https://evil.test\@host/...") would pass an address the view opens elsewhere.
        auto parsed = parse_web_url(enter);
        // The enter address must be https on exactly the service host, with exactly this path;
        // anything else is an error, and the window is not moved.
        if (!parsed || parsed->scheme != "https" || parsed->host != service.host ||
            parsed->path != "/desktop/enter") {
            co_return err("unexpected answer");
        }
        auto moved = co_await navigate_main(app, parsed->href);
        if (!moved) co_return err(moved.error());
        co_return answer(true, "ok", "", "", nullptr);
    }

    // A failure's url is passed on only when it is https on the service host or one of its
    // sub-domains; otherwise it stays null.
    Json url = nullptr;
    if (reply.is_object() && reply.contains("url") && reply["url"].is_string()) {
        const auto& text = reply["url"].get_ref<const std::string&>();
        auto parsed = parse_web_url(text);
        if (parsed && parsed->scheme == "https" && parsed->host &&
            is_service_host(*parsed->host, service.host)) {
            url = text;
        }
    }
    co_return answer(false, non_empty_string(reply, "code", "error"),
                     non_empty_string(reply, "msg_bn", login_failed_bn),
                     non_empty_string(reply, "msg_en", login_failed_en), std::move(url));
}

// The alert state is reset inside `with` before the task is spawned. The spawned coroutine gets
// `service` as a by-value parameter, so the copy lives in its frame after hand_over returns. Both
// awaited results are discarded.
void hand_over(App& app, std::optional<std::string> token, const ServiceTarget& service) {
    app.alerts->with([&](Alerts& a) {
        a.link_token = std::move(token);
        a.markers.reset();
        a.unread = 0;
    });
    app.runtime.spawn([](App& app, ServiceTarget service) -> Task<void> {
        (void)co_await navigate_main(app, std::string(config::service_base) + "/admin");
        (void)co_await pulse_once(app, service);
    }(app, service));
}

// The badge is cleared at once, before the window task runs.
void sign_out(App& app, bool bye) {
    app.alerts->with([](Alerts& a) {
        a.link_token.reset();
        a.markers.reset();
        a.unread = 0;
    });
    set_unread_indicator(app, 0);
    app.runtime.spawn([](App& app, bool bye) -> Task<void> {
        auto has_main = [&app] { return app.shell.window_info(main_label).exists; };
        // The window check runs on the UI thread; with no main window, nothing is cleared or
        // loaded.
        const bool exists = co_await on_ui(app, std::move(has_main));
        if (!exists) co_return;
        // With bye, browsing data is cleared before the login page loads, not after.
        if (bye) (void)co_await clear_main_browsing_data(app);
        (void)co_await navigate_main(app, local_login_address(bye));
    }(app, bye));
}

}  // namespace kv
