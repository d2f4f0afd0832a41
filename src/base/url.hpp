// Absolute URLs taken apart by libcurl's URL parser, with the host in ASCII lower case as a
// browser would have it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kv {

struct Url {
    std::string scheme;    // lower case, without ":"
    std::string host;      // ASCII lower case; empty when the address has none
    std::string port;      // empty when none was written
    std::string path;      // as written, starting with "/"
    std::string query;     // without "?"; empty when none
    std::string fragment;  // without "#"
    std::string href;      // the whole address as the parser writes it back
};

// Parses an absolute address; a relative one, or one the parser refuses, is an error.
Result<Url> parse_url(std::string_view text);

// ASCII-only lower case, the way host names are compared.
std::string ascii_lower(std::string_view s);

}  // namespace kv
