// The web origins ("https://host[:port]") any frame of any view went to, kept across starts in a
// file of the profile: WebView2 clears local storage and IndexedDB for the whole profile (which
// would take the local pages' language with it) or origin by origin, and does not list the
// origins that hold some. A sign-out clears each of these.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kv::win {

class OriginBook {
  public:
    // `file` keeps the origins across starts; empty: none kept. Read on first use.
    explicit OriginBook(std::filesystem::path file = {});

    // Any address a frame goes to; only web addresses count (a bounded number of origins).
    void note(std::string_view url);
    // The origins to clear: the service's own first, then every other one seen.
    std::vector<std::string> to_clear();
    // Their storage is gone: the book starts again.
    void cleared();

  private:
    void load();

    std::filesystem::path file_;
    std::set<std::string> origins_;
    bool loaded_ = false;
};

// "scheme://host[:port]" of an http or https address; "" for any other.
std::string web_origin(std::string_view url);

}  // namespace kv::win
