// The order pulse: new orders since the cursors the desktop sends back.
#include <httplib.h>

#include <cstdlib>

#include "standin/standin.hpp"

namespace kv::standin {

namespace {

std::uint64_t cursor(const httplib::Request& req, const char* key) {
    if (!req.has_param(key)) return 0;
    return std::strtoull(req.get_param_value(key).c_str(), nullptr, 10);
}

}  // namespace

void install_pulse(Service& s) {
    // `o` is the id of the newest order the desktop has seen; `r` and `c` (reservations and
    // waiter calls) are echoed. Without cursors the answer only tells where "now" is.
    s.route("GET", "/desktop/api/pulse", [&s](const httplib::Request& req, httplib::Response& res) {
        const bool known = s.bearer_account(req).has_value();
        if (!known) {
            res.status = 401;
            res.set_content(R"({"error":"unauthorized"})", "application/json");
            return;
        }
        const bool first = !req.has_param("o");
        const std::uint64_t since = cursor(req, "o");
        Json answer = s.with_shop([&](Shop& shop) {
            if (!shop.first_pulse) shop.first_pulse = std::chrono::steady_clock::now();
            Json items = Json::array();
            std::uint64_t newest = since;
            for (const auto& order : shop.orders) {
                const auto id = order.value("id", std::uint64_t{0});
                if (id > newest) newest = id;
                if (first || id <= since) continue;
                Json item = Json::object();
                for (const char* k : {"bn", "en"}) {
                    if (order.contains(k)) item[k] = order[k];
                }
                items.push_back(item);
            }
            return Json{{"items", items}, {"o", newest}, {"r", cursor(req, "r")},
                        {"c", cursor(req, "c")}};
        });
        res.set_content(answer.dump(), "application/json");
    });
}

}  // namespace kv::standin
