// The shared records of the running application. Plain data; each lives in one Guarded<T> and is
// shared by reference counting. Nothing here is ever saved.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "base/json.hpp"

namespace kv {

// Cursors of the order pulse: the newest order, reservation and call the service has told us of.
struct Markers {
    std::uint64_t o = 0;
    std::uint64_t r = 0;
    std::uint64_t c = 0;
};

// Sign-in and alert state.
struct Alerts {
    std::optional<std::string> link_token;  // present: signed in and linked
    std::optional<Markers> markers;
    std::uint32_t unread = 0;
    bool muted = false;
    bool english = false;  // native language; false is Bengali
    bool tray_notice_shown = false;
};

// One print station of the signed-in shop, as the service describes it.
struct Station {
    std::uint64_t id = 0;
    std::string name;
    std::optional<std::string> kind;
    std::optional<std::uint64_t> paper;
    std::optional<std::uint64_t> copies;
    friend bool operator==(const Station&, const Station&) = default;
};

struct StationStatus {
    std::string last;  // local wall-clock time of the last attempt, "09:05"
    bool last_ok = false;
    friend bool operator==(const StationStatus&, const StationStatus&) = default;
};

// A done report waiting to go out: the job, its claim, the body, the shop it belongs to and the
// link token to send it with. A report the service did not take (no answer, 401, 5xx) stays and
// goes again once `due`, later each time it is refused; once taken, the job leaves the ticket
// journal (a job that was never journaled changes nothing there).
struct DoneReport {
    std::uint64_t id = 0;
    std::string claim;
    std::string body;
    std::string token;
    std::uint64_t shop = 0;
    unsigned attempts = 0;
    std::optional<std::chrono::steady_clock::time_point> due;  // absent: at once
    bool sending = false;
};

// A job the kitchen loop handled (one hand-out: its id and claim, in its shop) and what it
// reported for it; `reported` once the service has taken the report.
struct HandledJob {
    std::uint64_t id = 0;
    std::string claim;
    bool ok = false;
    std::string error;
    std::uint64_t shop = 0;
    bool reported = false;
};

// A kitchen job in its station's lane: waiting there, or being printed (the lane's first).
struct LaneTicket {
    std::uint64_t id = 0;
    Json job;
    std::string printer;
    std::string token;       // the link token the job was handed out with, for its report
    std::uint64_t shop = 0;  // the shop it was handed out for
};

// Kitchen ticket state: the station cache of the kitchen loop, the outcome of each station's last
// ticket, and the two hand-off slots the ticket page answers into.
struct Kot {
    std::vector<Station> stations_cache;
    std::optional<std::string> stations_token;  // the link token the cache was fetched with
    std::uint64_t stations_shop = 0;
    std::optional<std::chrono::steady_clock::time_point> stations_at;  // absent: cache not valid
    std::map<std::uint64_t, StationStatus> station_status;
    std::optional<std::chrono::steady_clock::time_point> notice_at;  // last "did not print"
    std::string ready_nonce;
    std::optional<std::pair<std::string, std::vector<std::uint8_t>>> raster;  // nonce, bytes
    // The page's own reason when it could not make the picture: nonce, reason.
    std::optional<std::pair<std::string, std::string>> raster_refused;
    // Set by the ticket call that waits for the page; the page commands call it (outside the
    // lock) as soon as an answer is in, so that no ticket sits out the rest of a poll interval.
    std::function<void()> answered;
    // Done reports not yet taken by the service, one per hand-out (id and claim), oldest first,
    // and whether a task is sending them now.
    std::deque<DoneReport> reports;
    bool reporting = false;
    // The link token and shop the reports go out with: those of the last check that got as far
    // as asking for jobs. A report of another shop waits for a link to its own.
    std::string report_token;
    std::uint64_t report_shop = 0;
    // Why the last report was not taken, as logged (empty once one is taken again).
    std::string report_trouble;
    // The jobs handled lately, newest last: a hand-out the service repeats is reported again,
    // never printed again. One whose report the service has not taken is never forgotten.
    std::deque<HandledJob> handled;
    // Whether the ticket journal an earlier run left behind has been settled.
    bool journal_settled = false;
    // Why the ticket journal could not be written, as last logged (empty: it is written), and
    // whether the cook has heard that tickets print without it.
    std::string journal_trouble;
    bool journal_trouble_told = false;
    // Whether taking tickets is paused because too many printed ones are not yet reported, and
    // whether the cook has heard of it.
    bool paused = false;
    bool paused_told = false;
    // Stations whose printer is missing now, and whether the cook has been told.
    std::map<std::uint64_t, bool> printer_missing;
    // Each station's tickets in the order handed out, printed by a task of the station's own; a
    // station is here while its task runs, and is not polled for more meanwhile.
    std::map<std::uint64_t, std::deque<LaneTicket>> lanes;
    // The jobs in a lane: one the service hands out again meanwhile is neither printed nor
    // reported again (its report follows once it is done).
    std::set<std::uint64_t> in_flight;
};

// An update the manifest offers: its version and this build's package with its signature.
struct UpdateDescriptor {
    std::string version;
    std::string url;
    std::string signature;  // Base64 of the minisign signature file
};

// A package on disk whose signature has been checked.
struct DownloadedUpdate {
    UpdateDescriptor descriptor;
    std::string package_path;
    std::uint64_t size = 0;
};

// A downloaded and verified update waiting to be installed.
struct PendingUpdate {
    std::optional<DownloadedUpdate> update;
};

// What is left of the right to open addresses in the browser for the service pages: a small
// burst, then one a second however fast the pages ask.
struct OpenBudget {
    double tokens = 3;
    std::optional<std::chrono::steady_clock::time_point> at;  // last refill; absent: full
};

// The last document of the main window that asked for a receipt, and what it has had: one
// silent print, further ones only on a user action.
struct ReceiptGate {
    std::uint64_t document = 0;
    std::string page;      // its address: what tells documents apart when the shell cannot
    bool printed = false;  // it printed silently once already
    // What print.log said last about requests that were not printed (the page and why), so
    // that a page brought back again and again is told once; cleared by a print.
    std::string told_page;
    int told_why = -1;
};

// State of the main window's navigation policy.
struct NavState {
    std::set<std::string> hop_hosts;  // only ever grows
    bool logout_pending = false;
    OpenBudget opens;
    ReceiptGate receipts;
};

}  // namespace kv
