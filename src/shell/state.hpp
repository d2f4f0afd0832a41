// The shared records of the running application. Plain data; each lives in one Guarded<T> and is
// shared by reference counting. Nothing here is ever saved.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/guarded.hpp"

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

struct StationStatus {
    std::int64_t last = 0;  // seconds since 1970 of the last ticket
    bool last_ok = false;
};

// Kitchen ticket state. The station cache and the hand-off slots are filled by the kitchen loop
// and the ticket window.
struct Kot {
    std::map<std::string, StationStatus> station_status;
    std::optional<std::int64_t> notice_at;
    std::optional<std::string> ready_nonce;
    std::optional<std::pair<std::string, std::vector<std::uint8_t>>> raster;  // nonce, bytes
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

// State of the main window's navigation policy.
struct NavState {
    std::set<std::string> hop_hosts;  // only ever grows
    bool logout_pending = false;
};

}  // namespace kv
