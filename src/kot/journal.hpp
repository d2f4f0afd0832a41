// The ticket journal: a small file in the state folder that says which kitchen jobs are being
// printed right now. An entry (the job, its claim, the printer and the spooler's job id) is
// written, flushed to disk, once the spooler has made the job and before any of its bytes go
// out; later copies add their job ids; the entry goes once the job's done report has been sent. An
// entry found at start belongs to a run that ended before it could report: its fate is asked of the
// spooler and reported then, so that a ticket that came out is not printed a second time when the
// service hands it out again.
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
    friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

inline constexpr std::string_view journal_file = "kot-journal.json";
// Far more than are ever in flight; a longer journal is not ours.
inline constexpr std::size_t journal_entries_max = 64;

// The journal of `app` (its state folder's logs folder, beside print.log).
std::filesystem::path journal_path(App& app);

// The entries in the file. A missing, torn or foreign file reads as none; entries of the wrong
// shape are skipped.
std::vector<JournalEntry> read_journal(const std::filesystem::path& file);
std::string journal_text(const std::vector<JournalEntry>& entries);

// Each change reads the file, changes it and replaces it whole (written, flushed, renamed), one
// change at a time in this process. A change that fails leaves the old file.
Status journal_add(const std::filesystem::path& file, const JournalEntry& entry);
Status journal_spooled(const std::filesystem::path& file, std::uint64_t id,
                       const std::string& claim, const SpoolJob& spool_job);
Status journal_remove(const std::filesystem::path& file, std::uint64_t id,
                      const std::string& claim);

}  // namespace kv
