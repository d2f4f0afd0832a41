// Print stations and print jobs: the station list, the poll that hands pending jobs out with a
// claim, and the done report that must bring the claim back.
#include <httplib.h>

#include <algorithm>

#include "standin/standin.hpp"

namespace kv::standin {

namespace {

// Sets the status and writes the JSON as the body; the status is 200 unless a caller passes
// another.
void send(httplib::Response& res, const Json& j, int status = 200) {
    res.status = status;
    res.set_content(j.dump(), "application/json");
}

// Returns void, so handlers can write `return unauthorized(res);` to answer 401 and leave in one
// step.
void unauthorized(httplib::Response& res) {
    send(res, {{"error", "unauthorized"}}, 401);
}

// Sample ticket lines: "opts" is an array on one line and a plain string on another, and "note"
// sits on a single line, so a consumer sees every shape.
Json kot_lines() {
    return Json::array({
        {{"qty", 2}, {"name", "Chicken biryani"}, {"opts", Json::array({"Large", "Extra raita"})}},
        {{"qty", 1}, {"name", "Beef kala bhuna"}, {"note", "less chilli"}},
        {{"qty", 3}, {"name", "Plain naan"}},
        {{"qty", 1}, {"name", "মোরগ পোলাও"}, {"opts", "Half"}},
        {{"qty", 2}, {"name", "Borhani"}},
        {{"qty", 1}, {"name", "Firni"}},
    });
}

// Rows carry an optional style "s" (TITLE, SMALL, RULE, BOLD, INVERT), an optional "a", a left
// text "t" and a right text "r"; RULE rows carry only the style.
Json bill_rows() {
    return Json::array({
        {{"s", "TITLE"}, {"a", "c"}, {"t", "Demo Kitchen"}},
        {{"s", "SMALL"}, {"a", "c"}, {"t", "Road 12, Dhanmondi"}},
        {{"s", "RULE"}},
        {{"t", "Chicken biryani × 2"}, {"r", "৳ 640"}},
        {{"t", "Borhani × 2"}, {"r", "৳ 160"}},
        {{"s", "RULE"}},
        {{"s", "BOLD"}, {"t", "Total"}, {"r", "৳ 800"}},
        {{"s", "INVERT"}, {"a", "c"}, {"t", "PAID"}},
    });
}

// The id of a stored job; ids a test stored in odd forms read as 0.
std::uint64_t job_id(const Json& job) {
    auto it = job.find("id");
    // A missing id, a float or a string all read as 0, the same as a stored id of 0.
    if (it == job.end() || !(it->is_number_unsigned() || it->is_number_integer())) return 0;
    return it->get<std::uint64_t>();
}

}  // namespace

// Any type other than "bill", the empty string included, yields the sample ticket.
Json sample_job(const std::string& type, const Json& overrides) {
    Json job;
    if (type == "bill") {
        job = Json{{"type", "bill"},
                   {"station_id", 2},
                   {"station", "Bar"},
                   {"no", "B-9"},
                   {"rows", bill_rows()}};
    } else {
        job = Json{{"type", "kot"},        {"station_id", 1},
                   {"station", "Grill"},   {"no", 17},
                   {"time", "12:30"},      {"kind", "table"},
                   {"table", "5"},         {"customer", "Rahim"},
                   {"lines", kot_lines()}, {"note", "Serve together"},
                   {"copies", 1},          {"paper", 80}};
    }
    // Overrides replace whole top-level values rather than merging into them, and a non-object is
    // ignored; "id" is never taken from them, so the caller keeps control of ids.
    if (overrides.is_object()) {
        for (auto& [k, v] : overrides.items()) {
            if (k != "id") job[k] = v;
        }
    }
    return job;
}

// Keys starting with '_' stay private; the empty key is tested first so k[0] is never read on it.
// Only the claim is exposed, renamed: {"id":3,"_state":"claimed","_claim":"x"} becomes
// {"id":3,"claim":"x"}.
Json public_job(const Json& job) {
    Json out = Json::object();
    for (auto& [k, v] : job.items()) {
        if (k.empty() || k[0] != '_') out[k] = v;
    }
    if (job.contains("_claim")) out["claim"] = job["_claim"];
    return out;
}

void install_prints(Service& s) {
    s.route("GET", "/desktop/api/stations",
            [&s](const httplib::Request& req, httplib::Response& res) {
                auto account = s.bearer_account(req);
                if (!account) return unauthorized(res);
                // The shop id comes from the bearer's own account, which the optional index picks
                // from shop.accounts.
                send(res, s.with_shop([&](Shop& shop) {
                    return Json{{"shop", shop.accounts[*account].shop_id},
                                {"stations", Json(shop.stations)}};
                }));
            });

    // Pending jobs of the asked stations, each with a fresh claim; a claimed job is not handed
    // out again until it is released or reported.
    s.route("POST", "/desktop/api/prints",
            [&s](const httplib::Request& req, httplib::Response& res) {
                auto account = s.bearer_account(req);
                if (!account) return unauthorized(res);
                // Parsing without exceptions turns a bad body into a discarded value, which fails
                // is_object and gets the 400.
                const Json in = Json::parse(req.body, nullptr, false);
                if (!in.is_object() || !in.contains("stations") || !in["stations"].is_array()) {
                    return send(res, {{"error", "stations missing"}}, 400);
                }
                // Stations match by JSON equality, so a requested "1" does not match a numeric
                // station_id of 1.
                std::vector<Json> asked(in["stations"].begin(), in["stations"].end());
                const std::string device = in.value("device", std::string());
                send(res, s.with_shop([&](Shop& shop) {
                    Json jobs = Json::array();
                    const auto now = std::chrono::steady_clock::now();
                    for (auto& job : shop.jobs) {
                        // Any state, whether claimed, printed or failed, keeps a job out of every
                        // later poll.
                        if (job.contains("_state")) continue;
                        // A job without station_id counts as station 0.
                        const Json station = job.value("station_id", Json(0));
                        if (std::find(asked.begin(), asked.end(), station) == asked.end()) continue;
                        job["_state"] = "claimed";
                        // A new 24-character claim on each hand-out; the done report must echo it
                        // exactly.
                        job["_claim"] = Service::random_token(24);
                        job["_device"] = device;
                        jobs.push_back(public_job(job));
                        // Records the job's id together with the time of this poll.
                        shop.handed_out.emplace_back(job_id(job), now);
                    }
                    // This answer names the shop by the account's name, while the stations list
                    // uses its shop_id.
                    return Json{{"shop", shop.accounts[*account].name}, {"jobs", jobs}};
                }));
            });

    s.route("POST", R"(/desktop/api/prints/(\d+)/done)",
            [&s](const httplib::Request& req, httplib::Response& res) {
                auto account = s.bearer_account(req);
                if (!account) return unauthorized(res);
                const std::uint64_t id = std::stoull(req.matches[1]);
                const Json in = Json::parse(req.body, nullptr, false);
                // Both fields are required with their exact types: claim must be a string and ok a
                // boolean.
                if (!in.is_object() || !in.contains("claim") || !in["claim"].is_string() ||
                    !in.contains("ok") || !in["ok"].is_boolean()) {
                    return send(res, {{"error", "claim and ok needed"}}, 400);
                }
                const int status = s.with_shop([&](Shop& shop) {
                    for (auto& job : shop.jobs) {
                        if (job_id(job) != id) continue;
                        // A job that was never polled, was already reported, or comes with another
                        // claim gets 409, so a second report with the same claim also fails.
                        if (job.value("_state", std::string()) != "claimed" ||
                            job.value("_claim", std::string()) != in["claim"]) {
                            return 409;
                        }
                        // Either outcome sets a final state, so a failed job is not handed out
                        // again by the poll.
                        job["_state"] = in["ok"].get<bool>() ? "printed" : "failed";
                        // The whole request body is kept, including any extra fields, and its id
                        // is overwritten with the one from the path.
                        Json report = in;
                        report["id"] = id;
                        shop.done.push_back(report);
                        return 200;
                    }
                    // No stored job carries this id.
                    return 404;
                });
                // The body is {"ok": true} only on 200; a 409 or 404 sends {"ok": false} with that
                // status.
                send(res, {{"ok", status == 200}}, status);
            });
}

}  // namespace kv::standin
