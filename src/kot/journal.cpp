/*
 * Keeps the ticket journal as one JSON document holding a "tickets" array, read whole and
 * rewritten whole. read_journal parses it and drops malformed entries, while journal_text and
 * entry_json serialise entries back. Each of the four changes (add, spooled, outcome, remove) goes
 * through change_journal, which holds one process-wide mutex across read, change and write, so
 * changes in this process never interleave. When no entry is left, write_journal removes the file
 * instead of writing an empty list. account_key turns a link token into the hex text kept in place
 * of the token.
 */
#include "kot/journal.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <sodium.h>

#include "base/json.hpp"
#include "kot/stations.hpp"
#include "platform/files.hpp"
#include "printing/print_cfg.hpp"
#include "shell/app.hpp"

namespace kv {

namespace {

namespace fs = std::filesystem;

// A function-local static, built on first use, shared by every change so that no two
// read-modify-write rounds overlap.
std::mutex& journal_turns() {
    static std::mutex turns;
    return turns;
}

// A job is written with what makes it ours; a bare number (an older journal) keeps only that.
std::optional<SpoolJob> read_spool_job(const Json& v, const std::string& printer) {
    SpoolJob job;
    job.printer = printer;
    // Points at `v` itself so a bare number is read as the id; the object form must carry "id" or
    // the job is rejected.
    const Json* id = &v;
    if (v.is_object()) {
        auto n = v.find("id");
        if (n == v.end()) return std::nullopt;
        id = &*n;
        for (auto [key, field] :
             {std::pair{"uuid", &SpoolJob::uuid}, std::pair{"printer", &SpoolJob::printer},
              std::pair{"name", &SpoolJob::name}}) {
            // Only string values are copied; otherwise `printer` keeps the entry's printer set
            // above and the others stay empty.
            if (auto f = v.find(key); f != v.end() && f->is_string()) job.*field = *f;
        }
        if (auto c = v.find("created"); c != v.end() && json_count(*c)) {
            // Clamped so a count above INT64_MAX cannot wrap to a negative time.
            job.created = std::int64_t(std::min<std::uint64_t>(*json_count(*c), INT64_MAX));
        }
    }
    auto n = json_count(*id);
    // The id must fit SpoolJob's int: 0 and anything above INT32_MAX (say 3000000000) reject the
    // job.
    if (!n || *n == 0 || *n > std::uint64_t(INT32_MAX)) return std::nullopt;
    job.id = int(*n);
    return job;
}

Json spool_job_json(const SpoolJob& job) {
    Json j = Json::object();
    j["id"] = job.id;
    j["uuid"] = job.uuid;
    j["printer"] = job.printer;
    j["name"] = job.name;
    j["created"] = job.created;
    return j;
}

// id, claim and printer are required; other fields fall back to their defaults when missing or of
// the wrong type.
std::optional<JournalEntry> read_entry(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    JournalEntry e;
    auto id = j.find("id");
    auto claim = j.find("claim");
    auto printer = j.find("printer");
    if (id == j.end() || !json_count(*id)) return std::nullopt;
    if (claim == j.end() || !claim->is_string()) return std::nullopt;
    if (printer == j.end() || !printer->is_string()) return std::nullopt;
    e.id = *json_count(*id);
    e.claim = claim->get<std::string>();
    e.printer = printer->get<std::string>();
    // A copies value of 0 leaves the default of 1.
    if (auto c = j.find("copies"); c != j.end() && json_count(*c) && *json_count(*c) > 0) {
        e.copies = *json_count(*c);
    }
    if (auto s = j.find("spooled"); s != j.end() && s->is_array()) {
        for (const Json& v : *s) {
            auto job = read_spool_job(v, e.printer);
            // One unreadable spool job drops the whole entry, not just that job.
            if (!job) return std::nullopt;
            e.spool_jobs.push_back(std::move(*job));
        }
    }
    if (auto st = j.find("station_id"); st != j.end() && json_count(*st)) {
        e.station_id = *json_count(*st);
    }
    for (auto [key, field] :
         {std::pair{"label", &JournalEntry::label}, std::pair{"no", &JournalEntry::no},
          std::pair{"station", &JournalEntry::station},
          std::pair{"account", &JournalEntry::account}}) {
        if (auto v = j.find(key); v != j.end() && v->is_string()) e.*field = v->get<std::string>();
    }
    if (auto shop = j.find("shop"); shop != j.end() && json_count(*shop)) {
        e.shop = *json_count(*shop);
    }
    if (auto o = j.find("outcome"); o != j.end() && o->is_object()) {
        auto ok = o->find("ok");
        // An outcome without a boolean "ok" rejects the entry rather than guessing.
        if (ok == o->end() || !ok->is_boolean()) return std::nullopt;
        e.settled = true;
        e.ok = ok->get<bool>();
        if (auto why = o->find("error"); why != o->end() && why->is_string()) e.error = *why;
        // A failure always carries a reason, so a later report never sends an empty error.
        if (!e.ok && e.error.empty()) e.error = "the ticket did not print";
    }
    return e;
}

// Mirrors read_entry: the outcome object is written only once settled, and its error only on
// failure.
Json entry_json(const JournalEntry& e) {
    Json j = Json::object();
    j["id"] = e.id;
    j["claim"] = e.claim;
    j["printer"] = e.printer;
    j["copies"] = e.copies;
    Json spooled = Json::array();
    for (const SpoolJob& job : e.spool_jobs) spooled.push_back(spool_job_json(job));
    j["spooled"] = std::move(spooled);
    j["station_id"] = e.station_id;
    j["label"] = e.label;
    j["no"] = e.no;
    j["station"] = e.station;
    j["shop"] = e.shop;
    j["account"] = e.account;
    if (e.settled) {
        Json outcome = Json::object();
        outcome["ok"] = e.ok;
        if (!e.ok) outcome["error"] = e.error;
        j["outcome"] = std::move(outcome);
    }
    return j;
}

Status write_journal(const fs::path& file, const std::vector<JournalEntry>& entries) {
    std::error_code ec;
    // An entry that is gone must stay gone after a power cut: the removal is flushed too.
    if (entries.empty()) return remove_file_durably(file);
    fs::create_directories(file.parent_path(), ec);
    return write_file_atomic(file, journal_text(entries));
}

template <class Change>
Status change_journal(const fs::path& file, Change change) {
    // Reading inside the lock means each change starts from what the last change wrote.
    std::lock_guard turn(journal_turns());
    std::vector<JournalEntry> entries = read_journal(file);
    const std::vector<JournalEntry> before = entries;
    change(entries);
    // Reports of jobs that were never journaled change nothing, and cost no flush.
    std::error_code ec;
    // Skips the write when nothing changed, except for an empty list over an existing file (for
    // example, one whose entries were all malformed), which write_journal then removes.
    if (entries == before && (!entries.empty() || !fs::exists(file, ec))) return {};
    return write_journal(file, entries);
}

}  // namespace

// An empty path means no state folder: reads return nothing and every change returns "no state
// folder".
fs::path journal_path(App& app) {
    if (app.folders.state.empty()) return {};
    return app.folders.state / "logs" / std::string(journal_file);
}

std::vector<JournalEntry> read_journal(const fs::path& file) {
    std::vector<JournalEntry> entries;
    if (file.empty()) return entries;
    std::error_code ec;
    // `ec` is checked after file_size, so an error from either call reads as an empty journal.
    if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > journal_bytes_max || ec) {
        return entries;
    }
    std::ifstream in(file, std::ios::binary);
    std::string text;
    try {
        // Any exception while reading leaves the journal empty instead of escaping to the caller.
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return entries;
    }
    auto doc = parse_json(text, "the ticket journal");
    if (!doc || !doc->is_object()) return entries;
    auto list = doc->find("tickets");
    if (list == doc->end() || !list->is_array()) return entries;
    for (const Json& j : *list) {
        if (auto e = read_entry(j)) entries.push_back(std::move(*e));
    }
    return entries;
}

std::string journal_text(const std::vector<JournalEntry>& entries) {
    Json doc = Json::object();
    Json list = Json::array();
    for (const JournalEntry& e : entries) list.push_back(entry_json(e));
    doc["tickets"] = std::move(list);
    // The replace handler substitutes invalid UTF-8 in strings instead of throwing while dumping.
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string account_key(const std::string& token) {
    // sodium_init runs once, on the first call, through the static's initialiser.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    // An unkeyed 16-byte generic hash becomes 32 lowercase hex digits; for example, byte 0xA3
    // gives "a3".
    unsigned char digest[16];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(token.data()),
                       token.size(), nullptr, 0);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : digest) {
        text.push_back(hex[b >> 4]);
        text.push_back(hex[b & 15]);
    }
    return text;
}

Status journal_add(const fs::path& file, const JournalEntry& entry) {
    if (file.empty()) return err("no state folder");
    return change_journal(file, [&](std::vector<JournalEntry>& entries) {
        // A second add for the same (id, claim) replaces the old entry, which then moves to the
        // end.
        std::erase_if(entries, [&](const JournalEntry& e) {
            return e.id == entry.id && e.claim == entry.claim;
        });
        entries.push_back(entry);
    });
}

Status journal_spooled(const fs::path& file, std::uint64_t id, const std::string& claim,
                       const SpoolJob& spool_job) {
    if (file.empty()) return err("no state folder");
    return change_journal(file, [&](std::vector<JournalEntry>& entries) {
        for (JournalEntry& e : entries) {
            // No matching entry means no change, so change_journal writes nothing.
            if (e.id == id && e.claim == claim) e.spool_jobs.push_back(spool_job);
        }
    });
}

Status journal_outcome(const fs::path& file, std::uint64_t id, const std::string& claim,
                       const Status& outcome) {
    if (file.empty()) return err("no state folder");
    return change_journal(file, [&](std::vector<JournalEntry>& entries) {
        for (JournalEntry& e : entries) {
            if (e.id != id || e.claim != claim) continue;
            e.settled = true;
            e.ok = outcome.ok();
            // A success clears any error kept from an earlier outcome.
            e.error = outcome.ok() ? std::string() : outcome.error();
        }
    });
}

Status journal_remove(const fs::path& file, std::uint64_t id, const std::string& claim,
                      bool job_done, std::uint64_t shop) {
    if (file.empty()) return err("no state folder");
    return change_journal(file, [&](std::vector<JournalEntry>& entries) {
        std::erase_if(entries, [&](const JournalEntry& e) {
            if (e.id != id) return false;
            if (e.claim == claim) return true;
            // Other hand-outs of the same id go only when the job is done, the entry is settled
            // and its shop matches or is 0. For example, with (7,"a") settled in shop 3, removing
            // (7,"b",true,3) drops both, while an unsettled (7,"a") stays.
            return job_done && e.settled && (e.shop == shop || e.shop == 0);
        });
    });
}

}  // namespace kv
