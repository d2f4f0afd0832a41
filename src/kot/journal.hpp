// The ticket journal: a small file in the state folder that says which kitchen jobs were given
// to the printer and are not yet known to the service. An entry (the job, its claim, the shop
// and the link it came with, the printer and the spooler's jobs) is written, flushed to disk,
// once the spooler has made the job and before any of its bytes go out; later copies add their
// jobs; the outcome is added once the job is done; the entry goes only once the service has taken
// the job's done report. An entry found at start belongs to a run that ended before that: its
// recorded outcome is reported again, or, when the run ended before the outcome was known, its
// fate is asked of the spooler first. Either way a ticket that came out is not printed a second
// time when the service hands it out again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/printers.hpp"

namespace kv {

struct App;

struct JournalEntry {
    std::uint64_t id = 0;
    std::string claim;
    std::string printer;
    std::uint64_t copies = 1;
    std::vector<SpoolJob> spool_jobs;  // the spooler's jobs, one per copy sent so far
    // For the log line, the station's status and the notification when a later run settles it.
    std::uint64_t station_id = 0;
    std::string label;
    std::string no;
    std::string station;
    // Whose job it is: the service's shop id (0 in journals that did not say; taken as the shop
    // of the check that reads them) and a one-way hash of the link token it was handed out to.
    std::uint64_t shop = 0;
    std::string account;
    // The outcome once the job is done: what the done report says.
    bool settled = false;
    bool ok = false;
    std::string error;
    friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

inline constexpr std::string_view journal_file = "kot-journal.json";
// A journal past this is not ours (an entry is well under 1 KB; the kitchen stops taking tickets
// long before, see unreported_tickets_max).
inline constexpr std::uintmax_t journal_bytes_max = 8 * 1024 * 1024;

// A one-way name for the link `token`: what the journal keeps of it. The token itself is never
// written to disk.
std::string account_key(const std::string& token);

// The journal of `app` (its state folder's logs folder, beside print.log).
std::filesystem::path journal_path(App& app);

// The entries in the file. A missing, torn or foreign file reads as none; entries of the wrong
// shape are skipped.
std::vector<JournalEntry> read_journal(const std::filesystem::path& file);
std::string journal_text(const std::vector<JournalEntry>& entries);

// Each change reads the file, changes it and replaces it whole (written, flushed, renamed, the
// folder flushed), one change at a time in this process. A change that fails leaves the old file.
// No change ever drops an entry other than the one it names.
Status journal_add(const std::filesystem::path& file, const JournalEntry& entry);
Status journal_spooled(const std::filesystem::path& file, std::uint64_t id,
                       const std::string& claim, const SpoolJob& spool_job);
Status journal_outcome(const std::filesystem::path& file, std::uint64_t id,
                       const std::string& claim, const Status& outcome);
// The service took the report of (id, claim). With `job_done` (it accepted the outcome) the
// settled entries of earlier hand-outs of the same job in `shop` go too: the service has the
// job's outcome now. The last entry's removal deletes the file, flushed like any other change.
Status journal_remove(const std::filesystem::path& file, std::uint64_t id, const std::string& claim,
                      bool job_done = false, std::uint64_t shop = 0);

}  // namespace kv
