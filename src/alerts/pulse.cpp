#include "alerts/pulse.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "alerts/indicator.hpp"
#include "base/config.hpp"
#include "base/json.hpp"
#include "shell/app.hpp"
#include "shell/lifecycle.hpp"
#include "shell/startup_hooks.hpp"

namespace kv {

namespace {

// The service's cursors are echoed, never interpreted; anything but a non-negative whole number
// counts as 0.
std::uint64_t cursor(const Json& answer, const char* key) {
    if (!answer.is_object()) return 0;
    auto it = answer.find(key);
    if (it == answer.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        return v < 0 ? 0 : std::uint64_t(v);
    }
    return 0;
}

std::vector<std::string> announcements(const Json& answer, const char* lang) {
    std::vector<std::string> texts;
    if (!answer.is_object()) return texts;
    auto items = answer.find("items");
    if (items == answer.end() || !items->is_array()) return texts;
    for (const auto& item : *items) {
        if (!item.is_object()) continue;
        auto text = item.find(lang);
        if (text != item.end() && text->is_string()) texts.push_back(text->get<std::string>());
    }
    return texts;
}

// Length of the well-formed UTF-8 sequence at `at`, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t at) {
    const auto b = static_cast<unsigned char>(s[at]);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() - at < len) return 0;
    const auto second = static_cast<unsigned char>(s[at + 1]);
    if (second < lo || second > hi) return 0;
    for (std::size_t i = 2; i < len; ++i) {
        const auto c = static_cast<unsigned char>(s[at + i]);
        if (c < 0x80 || c > 0xBF) return 0;
    }
    return len;
}

bool number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

std::uint32_t saturating_add(std::uint32_t a, std::size_t b) {
    constexpr auto top = std::numeric_limits<std::uint32_t>::max();
    return b >= std::size_t(top - a) ? top : std::uint32_t(a + b);
}

Task<Status> pulse_unlocked(App& app, const ServiceTarget& service) {
    std::optional<std::string> token;
    std::optional<Markers> markers;
    app.alerts->with([&](Alerts& a) {
        token = a.link_token;
        markers = a.markers;
    });
    if (!token) co_return Status{};

    std::string url = service.base + "/desktop/api/pulse";
    if (markers) {
        url += "?o=" + std::to_string(markers->o) + "&r=" + std::to_string(markers->r) +
               "&c=" + std::to_string(markers->c);
    }
    auto client = service_client(service);
    if (!client) co_return Status(err(client.error()));
    // Work handed to co_await is always a named local: GCC 12 destroys a temporary argument of a
    // co_await expression twice.
    auto fetch = [c = std::make_shared<ServiceClient>(std::move(*client)), url, t = *token] {
        return c->get(url, {"Authorization: Bearer " + t, "Accept: application/json"});
    };
    auto response = co_await run_transfer(app.runtime, std::move(fetch));
    if (!response) co_return Status(err(response.error()));

    if (response->status == 401) {
        app.alerts->with([&](Alerts& a) {
            if (a.link_token == token) {
                a.link_token.reset();
                a.markers.reset();
            }
        });
        co_return Status{};
    }
    if (response->status < 200 || response->status > 299) {
        co_return Status(err("status " + std::to_string(response->status)));
    }
    if (json_depth(response->body, json_depth_cap) > json_depth_cap) {
        co_return Status(err("the pulse answer is nested too deeply"));
    }
    const Json answer = read_service_json(response->body);
    if (answer.is_discarded()) co_return Status(err("the pulse answer is not JSON"));

    auto look = [&app] {
        const WindowInfo w = app.shell.window_info(main_label);
        return w.exists && w.visible && w.focused && !w.minimized;
    };
    const bool looking = co_await on_ui(app, std::move(look));

    bool changed_hands = false;
    bool muted = false;
    std::vector<std::string> texts;
    app.alerts->with([&](Alerts& a) {
        if (a.link_token != token) {
            changed_hands = true;
            return;
        }
        // The first answer after a hand-over only tells where "now" is: orders from before the
        // sign-in are never announced.
        if (a.markers) texts = announcements(answer, a.english ? "en" : "bn");
        a.markers = Markers{cursor(answer, "o"), cursor(answer, "r"), cursor(answer, "c")};
        if (!looking) a.unread = saturating_add(a.unread, texts.size());
        muted = a.muted;
    });
    if (changed_hands || texts.empty()) co_return Status{};

    if (!muted) {
        const bool english = app.alerts->with([](Alerts& a) { return a.english; });
        const std::string title(config::product_name);
        for (std::size_t i = 0; i < texts.size() && i < 3; ++i) notify(app, title, texts[i]);
        if (texts.size() > 3) notify(app, title, more_orders_text(english, texts.size() - 3));
    }
    // The count is read where it is shown: the focus handler may have reset it since, and the
    // window must show the latest count, not this pulse's.
    auto show = [&app] {
        const std::uint32_t unread = app.alerts->with([](Alerts& a) { return a.unread; });
        set_unread_indicator(app, unread);
    };
    co_await on_ui(app, std::move(show));
    co_return Status{};
}

}  // namespace

Json read_service_json(std::string_view text) {
    std::string fixed;
    fixed.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            fixed += c;
            ++i;
            while (i < text.size()) {
                const auto b = static_cast<unsigned char>(text[i]);
                if (b == '\\' && i + 1 < text.size()) {
                    fixed.append(text.substr(i, 2));
                    i += 2;
                } else if (b == '"') {
                    fixed += '"';
                    ++i;
                    break;
                } else if (b < 0x80) {
                    fixed += char(b);
                    ++i;
                } else if (const std::size_t len = utf8_sequence(text, i); len > 0) {
                    fixed.append(text.substr(i, len));
                    i += len;
                } else {
                    fixed += "\xEF\xBF\xBD";
                    ++i;
                }
            }
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = i;
            while (end < text.size() && number_char(text[end])) ++end;
            const std::string_view number = text.substr(i, end - i);
            double value = 0;
            const auto [ptr, ec] =
                std::from_chars(number.data(), number.data() + number.size(), value);
            if (ec == std::errc::result_out_of_range && ptr == number.data() + number.size()) {
                fixed += "null";
            } else {
                fixed.append(number);
            }
            i = end;
            continue;
        }
        fixed += c;
        ++i;
    }
    auto parsed = parse_json(fixed, "the answer");
    return parsed ? std::move(*parsed) : Json(Json::value_t::discarded);
}

std::string more_orders_text(bool english, std::size_t more) {
    return english ? "…and " + std::to_string(more) + " more"
                   : "…আরও " + std::to_string(more) + "টি";
}

Task<Status> pulse_once(App& app, const ServiceTarget& service) {
    auto turn = co_await app.pulse_lock.lock();
    co_return co_await pulse_unlocked(app, service);
}

void start_pulse_task(App& app) {
    app.runtime.spawn([](App& app) -> Task<void> {
        for (;;) {
            co_await sleep_for(pulse_interval);
            (void)co_await pulse_once(app, app.service);
        }
    }(app));
}

}  // namespace kv
