/*
 * Keeps the set of http and https origins that frames went to, read lazily from an optional file
 * on first use and appended as new origins appear, both capped at a fixed count. to_clear lists
 * the service's origin first, then every stored one, and cleared empties the set and deletes the
 * file. web_origin reduces an address to scheme, host and optional port, which is also how stored
 * lines are checked.
 */
#include "platform/win/webview2.origins.hpp"

#include <fstream>
#include <utility>

#include "base/config.hpp"
#include "base/web_url.hpp"

namespace kv::win {

namespace {

// The cap applies to lines read and origins added; once it is reached, further origins are
// ignored.
constexpr std::size_t most_origins = 4096;

}  // namespace

std::string web_origin(std::string_view address) {
    auto url = parse_web_url(address);
    if (!url || (url->scheme != "https" && url->scheme != "http") || !url->host ||
        url->host->empty()) {
        return "";
    }
    std::string origin = url->scheme + "://" + *url->host;
    if (url->port) origin += ":" + *url->port;
    return origin;
}

OriginBook::OriginBook(std::filesystem::path file) : file_(std::move(file)) {}

void OriginBook::load() {
    if (loaded_) return;
    // Set before reading, so a missing or unreadable file is not retried.
    loaded_ = true;
    if (file_.empty()) return;
    std::ifstream in(file_);
    std::string line;
    // Only what reads back as an origin of its own: a damaged line is dropped, not trusted.
    while (origins_.size() < most_origins && std::getline(in, line)) {
        if (!line.empty() && web_origin(line + "/") == line) origins_.insert(line);
    }
}

void OriginBook::note(std::string_view url) {
    load();
    std::string origin = web_origin(url);
    if (origin.empty() || origins_.size() >= most_origins) return;
    // Only an origin that is new to the set is appended, so the file gains it once.
    if (!origins_.insert(origin).second || file_.empty()) return;
    std::ofstream out(file_, std::ios::app);
    out << origin << '\n';
}

std::vector<std::string> OriginBook::to_clear() {
    load();
    std::vector<std::string> out;
    // The service's origin is listed even if it was never noted, and the loop skips it so it
    // appears once.
    const std::string service = web_origin(std::string(config::service_base) + "/");
    if (!service.empty()) out.push_back(service);
    for (const std::string& o : origins_) {
        if (o != service) out.push_back(o);
    }
    return out;
}

void OriginBook::cleared() {
    origins_.clear();
    // Marked loaded, so the removed file is not read back into the fresh set; a failed remove is
    // ignored through `ec`.
    loaded_ = true;
    if (file_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(file_, ec);
}

}  // namespace kv::win
