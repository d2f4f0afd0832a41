// Addresses taken apart the way a browser takes them apart: the web view hands us canonical
// addresses, but a page can put anything into an address it asks us to open, and both must be
// read the same way the engine reads them. libcurl's URL parser does the host (IPv4 and IPv6
// forms, percent-decoding); the steps around it (trimming, scheme,
// slashes and backslashes, dot segments, percent-encoding, addresses without an authority such as
// "mailto:") follow the browser's URL parsing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace kv {

struct WebUrl {
    std::string scheme;                   // ASCII lower case, without ":"
    std::optional<std::string> host;      // none for "mailto:x", "about:blank"; lower case for web
                                          // schemes
    std::optional<std::string> port;      // digits, only when not the scheme's default
    std::string path;                     // serialised; begins with "/" whenever there is a host
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"
    std::string href;                     // the whole address, serialised
};

// Parses an absolute address. A relative address, or one a browser would refuse, is an error.
Result<WebUrl> parse_web_url(std::string_view text);

// The name/value pairs of a query, decoded as application/x-www-form-urlencoded ("+" is a space,
// percent escapes are decoded, empty pieces between "&" are skipped), in order.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);

// The value of the first pair called `name`, if any. Later pairs of that name are never read.
std::optional<std::string> first_form_value(std::string_view query, std::string_view name);

}  // namespace kv
