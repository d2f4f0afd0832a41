// The stand-in service's state and controls as JSON, for the Windows unit tests: they run under
// Wine and reach the services, which run natively, through the hub (standin_hub.cpp). Both sides
// include this file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "standin/standin.hpp"

namespace kv::standin::wire {

inline Json pairs_to_json(const std::vector<std::pair<std::string, std::size_t>>& pairs) {
    Json out = Json::array();
    for (const auto& [text, index] : pairs) out.push_back(Json::array({text, index}));
    return out;
}

inline std::vector<std::pair<std::string, std::size_t>> pairs_from_json(const Json& j) {
    std::vector<std::pair<std::string, std::size_t>> out;
    for (const auto& p : j)
        out.emplace_back(p.at(0).get<std::string>(), p.at(1).get<std::size_t>());
    return out;
}

// The parts of the shop that tests read and change; the demo's bookkeeping stays where it is.
inline Json shop_to_json(const Shop& shop) {
    Json accounts = Json::array();
    for (const auto& a : shop.accounts) {
        accounts.push_back({{"email", a.email},
                            {"password", a.password},
                            {"name", a.name},
                            {"has_site", a.has_site},
                            {"shop_id", a.shop_id}});
    }
    return Json{{"accounts", accounts},
                {"codes", pairs_to_json(shop.codes)},
                {"sessions", pairs_to_json(shop.sessions)},
                {"tokens", pairs_to_json(shop.tokens)},
                {"orders", shop.orders},
                {"jobs", shop.jobs},
                {"done", shop.done},
                {"next_id", shop.next_id},
                {"stations", shop.stations}};
}

inline void shop_from_json(const Json& j, Shop& shop) {
    shop.accounts.clear();
    for (const auto& a : j.at("accounts")) {
        shop.accounts.push_back(
            {a.at("email"), a.at("password"), a.at("name"), a.at("has_site"), a.at("shop_id")});
    }
    shop.codes = pairs_from_json(j.at("codes"));
    shop.sessions = pairs_from_json(j.at("sessions"));
    shop.tokens = pairs_from_json(j.at("tokens"));
    shop.orders = j.at("orders").get<std::vector<Json>>();
    shop.jobs = j.at("jobs").get<std::vector<Json>>();
    shop.done = j.at("done").get<std::vector<Json>>();
    shop.next_id = j.at("next_id");
    shop.stations = j.at("stations").get<std::vector<Json>>();
}

// Bodies are kept byte for byte: a body that is not UTF-8 travels as a list of bytes.
inline Json bytes_to_json(const std::string& bytes) {
    Json text(bytes);
    try {
        (void)text.dump();  // throws for text that is not UTF-8
        return text;
    } catch (const Json::type_error&) {
        Json list = Json::array();
        for (unsigned char c : bytes) list.push_back(int(c));
        return Json{{"bytes", list}};
    }
}

inline std::string bytes_from_json(const Json& j) {
    if (j.is_string()) return j.get<std::string>();
    std::string out;
    for (const auto& b : j.at("bytes")) out.push_back(char(b.get<int>()));
    return out;
}

inline const char* mode_name(Fault::Mode mode) {
    switch (mode) {
        case Fault::Mode::html500:
            return "html500";
        case Fault::Mode::garbage:
            return "garbage";
        case Fault::Mode::stall:
            return "stall";
        case Fault::Mode::drop:
            return "drop";
        case Fault::Mode::answer:
            return "answer";
        case Fault::Mode::drip:
            return "drip";
        case Fault::Mode::endless:
            return "endless";
        case Fault::Mode::cut:
            return "cut";
    }
    return "";
}

// The form fault_from_json reads, but for a body that is not UTF-8: the hub turns that back
// into its bytes first (fault_body_to_text).
inline Json fault_to_json(const std::string& path, const Fault& f) {
    return Json{{"path", path},
                {"mode", mode_name(f.mode)},
                {"status", f.status},
                {"content_type", f.content_type},
                {"body", bytes_to_json(f.body)},
                {"headers", f.headers},
                {"times", f.times},
                {"delay_ms", f.delay_ms},
                {"drip_ms", f.drip_ms}};
}

inline void fault_body_to_text(Json& fault) {
    if (fault.is_object() && fault.contains("body") && fault["body"].is_object()) {
        fault["body"] = bytes_from_json(fault["body"]);
    }
}

inline Json received_to_json(const Received& r) {
    return Json{{"method", r.method},
                {"path", r.path},
                {"query", bytes_to_json(r.query)},
                {"headers", r.headers},
                {"body", bytes_to_json(r.body)}};
}

inline Received received_from_json(const Json& j) {
    Received r;
    r.method = j.at("method");
    r.path = j.at("path");
    r.query = bytes_from_json(j.at("query"));
    r.headers = j.at("headers");
    r.body = bytes_from_json(j.at("body"));
    return r;
}

}  // namespace kv::standin::wire
