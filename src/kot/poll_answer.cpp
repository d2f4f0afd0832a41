#include "kot/poll_answer.hpp"

#include <utility>

namespace kv {

Result<PollAnswer> read_poll_answer(std::string_view body) {
    // The parser reports every value with its depth (the answer itself is 0, "jobs" 1, a job 2)
    // before it keeps it; a value nested too deeply is dropped right there, so no deep value ever
    // exists to be copied or printed, and the job it came in is remembered.
    std::string top_key;
    long job = -1;
    std::vector<bool> deep_jobs;
    bool deep_elsewhere = false;
    using Event = Json::parse_event_t;
    auto reader = [&](int depth, Event event, Json& parsed) -> bool {
        if (depth == 1 && event == Event::key) {
            top_key = parsed.is_string() ? parsed.get<std::string>() : std::string();
            // A repeated "jobs" replaces the first one: count afresh.
            if (top_key == "jobs") {
                job = -1;
                deep_jobs.clear();
            }
            return true;
        }
        const bool starts = event == Event::object_start || event == Event::array_start;
        if (depth == 2 && top_key == "jobs" && (starts || event == Event::value)) {
            ++job;
            deep_jobs.push_back(false);
        }
        if (starts && std::size_t(depth) >= json_depth_cap) {
            if (depth >= 2 && top_key == "jobs" && job >= 0) {
                deep_jobs[std::size_t(job)] = true;
            } else {
                deep_elsewhere = true;
            }
            return false;
        }
        return true;
    };
    Json answer = Json::parse(body, reader, false);
    if (answer.is_discarded()) return err("the print job list is not JSON");
    if (deep_elsewhere) return err("the print job list is nested too deeply");

    PollAnswer out;
    if (!answer.is_object()) return out;
    if (auto s = answer.find("shop"); s != answer.end() && s->is_string()) {
        out.shop = s->get<std::string>();
    }
    auto jobs = answer.find("jobs");
    if (jobs == answer.end() || !jobs->is_array()) return out;
    out.jobs.reserve(jobs->size());
    for (Json& j : *jobs) out.jobs.push_back(std::move(j));
    out.unreadable = std::move(deep_jobs);
    out.unreadable.resize(out.jobs.size(), false);
    return out;
}

}  // namespace kv
