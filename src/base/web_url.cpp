#include "base/web_url.hpp"

#include <cstdint>
#include <memory>

#include <curl/curl.h>

namespace kv {

namespace {

using Byte = unsigned char;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_alpha(Byte c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(Byte c) {
    return c >= '0' && c <= '9';
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

// The percent-encode sets a browser uses for each part of an address.
bool in_c0_set(Byte c) {
    return c < 0x20 || c > 0x7E;
}
bool in_fragment_set(Byte c) {
    return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(Byte c) {
    return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(Byte c) {
    return in_query_set(c) || c == '\'';
}
bool in_path_set(Byte c) {
    return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(Byte c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
           c == '\\' || c == ']' || c == '^' || c == '|';
}

template <class Set>
std::string encode(std::string_view s, Set in_set) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        Byte c = Byte(ch);
        if (in_set(c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

std::optional<std::uint32_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_single_dot(std::string_view seg) {
    return seg == "." || lower(seg) == "%2e";
}
bool is_double_dot(std::string_view seg) {
    std::string s = lower(seg);
    return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// Removes "." and ".." segments (also their percent-encoded spellings, as browsers do) from a
// path that begins with "/", and percent-encodes what must be encoded.
std::string normalise_path(std::string_view path) {
    std::vector<std::string_view> out;
    std::string_view rest = path.substr(1);
    while (true) {
        auto slash = rest.find('/');
        bool last = slash == std::string_view::npos;
        std::string_view seg = last ? rest : rest.substr(0, slash);
        if (is_double_dot(seg)) {
            if (!out.empty()) out.pop_back();
            if (last) out.emplace_back();
        } else if (is_single_dot(seg)) {
            if (last) out.emplace_back();
        } else {
            out.push_back(seg);
        }
        if (last) break;
        rest = rest.substr(slash + 1);
    }
    std::string result;
    for (auto seg : out) {
        result += '/';
        result += encode(seg, in_path_set);
    }
    return result.empty() ? "/" : result;
}

struct CurlUrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The host of a web address as a browser writes it: percent escapes decoded, IPv4 in dotted
// decimal, IPv6 compressed, ASCII lower case.
std::optional<std::string> web_host(std::string_view raw) {
    if (raw.empty()) return std::nullopt;
    // Percent escapes are decoded before anything else, as a browser does: "184%2e43" is the
    // address 184.0.0.43 and must be read as such. Bracketed IPv6 literals take none.
    std::string text;
    const bool ipv6 = raw.front() == '[';
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && !ipv6 && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
            hex_value(raw[i + 2]) >= 0) {
            text += char(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
            i += 2;
        } else {
            text += raw[i];
        }
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        Byte c = Byte(text[i]);
        const bool bracket = ipv6 && ((c == '[' && i == 0) || (c == ']' && i + 1 == text.size()));
        // Characters no host may contain; a NUL would also cut the text short for the C parser.
        if (c <= 0x20 || c == 0x7F || c == '#' || c == '/' || c == '?' || c == '@' || c == '\\' ||
            c == '<' || c == '>' || c == '^' || c == '|' || c == '%' ||
            ((c == '[' || c == ']') && !bracket) || (c == ':' && !ipv6)) {
            return std::nullopt;
        }
    }
    std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
    if (!u) return std::nullopt;
    std::string whole = "http://" + text + "/";
    if (curl_url_set(u.get(), CURLUPART_URL, whole.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* out = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string host = lower(out);
    curl_free(out);
    if (host.empty()) return std::nullopt;
    // The web view hands international names over in punycode already, and so does the page
    // script (the browser resolves the address first). A name still in Unicode can only come
    // from an address made up by hand: it is refused rather than converted here.
    for (char ch : host) {
        if (Byte(ch) <= 0x20 || Byte(ch) >= 0x7F || ch == '%') return std::nullopt;
    }
    return host;
}

// Splits `[userinfo@]host[:port]`; the host part is returned raw.
struct Authority {
    std::string userinfo;  // already encoded, with "@" when present
    std::string_view host;
    std::string_view port;
    bool has_port = false;
};

std::optional<Authority> split_authority(std::string_view a) {
    Authority out;
    auto at = a.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view info = a.substr(0, at);
        auto colon = info.find(':');
        std::string user = encode(info.substr(0, colon), in_userinfo_set);
        std::string pass;
        if (colon != std::string_view::npos) pass = encode(info.substr(colon + 1), in_userinfo_set);
        if (!user.empty() || !pass.empty()) {
            out.userinfo = user + (pass.empty() ? "" : ":" + pass) + "@";
        }
        a = a.substr(at + 1);
    }
    std::size_t host_end;
    if (!a.empty() && a.front() == '[') {
        auto close = a.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host_end = close + 1;
        if (host_end < a.size() && a[host_end] != ':') return std::nullopt;
    } else {
        host_end = a.find(':');
        if (host_end == std::string_view::npos) host_end = a.size();
    }
    out.host = a.substr(0, host_end);
    if (host_end < a.size()) {
        out.port = a.substr(host_end + 1);
        out.has_port = true;
    }
    return out;
}

// "" when no port is written or it is the scheme's default; nullopt when it is not a port.
std::optional<std::string> parse_port(std::string_view digits, std::string_view scheme) {
    if (digits.empty()) return std::string();
    std::uint32_t value = 0;
    for (char ch : digits) {
        if (!is_digit(Byte(ch))) return std::nullopt;
        value = value * 10 + std::uint32_t(ch - '0');
        if (value > 65535) return std::nullopt;
    }
    if (default_port(scheme) == value) return std::string();
    return std::to_string(value);
}

}  // namespace

Result<WebUrl> parse_web_url(std::string_view text) {
    // Leading and trailing control characters and spaces go, and so do tabs and line breaks
    // anywhere: "java\tscript:" is "javascript:" to a browser.
    while (!text.empty() && Byte(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && Byte(text.back()) <= 0x20) text.remove_suffix(1);
    std::string input;
    input.reserve(text.size());
    for (char ch : text) {
        if (ch != '\t' && ch != '\n' && ch != '\r') input += ch;
    }

    WebUrl url;
    std::size_t colon = 0;
    if (input.empty() || !is_alpha(Byte(input[0]))) return err("not an absolute address");
    while (colon < input.size() && input[colon] != ':') {
        Byte c = Byte(input[colon]);
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
            return err("not an absolute address");
        }
        ++colon;
    }
    if (colon == input.size()) return err("not an absolute address");
    url.scheme = lower(std::string_view(input).substr(0, colon));
    std::string rest = input.substr(colon + 1);
    const bool special = is_special(url.scheme);

    // Fragment and query come off first; what is left is authority and path.
    if (auto hash = rest.find('#'); hash != std::string::npos) {
        url.fragment = encode(std::string_view(rest).substr(hash + 1), in_fragment_set);
        rest.resize(hash);
    }
    if (auto q = rest.find('?'); q != std::string::npos) {
        url.query = encode(std::string_view(rest).substr(q + 1),
                           special ? in_special_query_set : in_query_set);
        rest.resize(q);
    }

    std::string_view path;
    std::string authority_text;
    if (special) {
        // Web addresses treat "\" as "/" and skip any number of slashes before the host:
        // "https:\\host", "https:host" and "https:////host" all name "host".
        for (auto& c : rest) {
            if (c == '\\') c = '/';
        }
        std::size_t start = rest.find_first_not_of('/');
        if (start == std::string::npos) start = rest.size();
        if (url.scheme == "file") {
            // file: takes a host only after exactly two slashes; anything else is a path.
            start = rest.compare(0, 2, "//") == 0 ? 2 : 0;
        }
        std::string_view after = std::string_view(rest).substr(start);
        auto slash = url.scheme == "file" && start == 0 ? 0 : after.find('/');
        if (slash == std::string_view::npos) slash = after.size();
        std::string_view authority = after.substr(0, slash);
        path = after.substr(slash);
        if (url.scheme == "file") {
            if (!authority.empty() && lower(authority) != "localhost") {
                auto host = web_host(authority);
                if (!host) return err("not a valid host");
                url.host = *host;
            } else {
                url.host = std::string();
            }
        } else {
            if (authority.empty()) return err("no host");
            auto parts = split_authority(authority);
            if (!parts) return err("not a valid host");
            auto host = web_host(parts->host);
            if (!host) return err("not a valid host");
            auto port = parse_port(parts->port, url.scheme);
            if (!port) return err("not a valid port");
            url.host = *host;
            if (!port->empty()) url.port = *port;
            authority_text = parts->userinfo;
        }
        url.path = normalise_path(path.empty() ? std::string_view("/") : path);
    } else if (rest.compare(0, 2, "//") == 0) {
        // An authority under a scheme browsers do not know: its host is kept as written.
        std::string_view after = std::string_view(rest).substr(2);
        auto slash = after.find('/');
        if (slash == std::string_view::npos) slash = after.size();
        auto parts = split_authority(after.substr(0, slash));
        if (!parts) return err("not a valid host");
        for (char ch : parts->host) {
            Byte c = Byte(ch);
            if (c <= 0x20 || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
                c == '@' || c == '\\' || c == '^' || c == '|') {
                return err("not a valid host");
            }
        }
        auto port = parse_port(parts->port, url.scheme);
        if (!port) return err("not a valid port");
        url.host = encode(parts->host, in_c0_set);
        if (!port->empty()) url.port = *port;
        authority_text = parts->userinfo;
        path = after.substr(slash);
        url.path = path.empty() ? std::string() : normalise_path(path);
    } else if (!rest.empty() && rest.front() == '/') {
        url.path = normalise_path(rest);
    } else {
        // "mailto:someone@example.com", "tel:+880...", "about:blank": an opaque path. A space is
        // written as %20 too (a browser keeps some), so nothing handed to the system's mail or
        // phone handler contains white space.
        url.path = encode(rest, [](Byte c) { return in_c0_set(c) || c == ' '; });
    }

    url.href = url.scheme + ":";
    if (url.host) {
        url.href += "//" + authority_text + *url.host;
        if (url.port) url.href += ":" + *url.port;
    } else if (url.path.starts_with("//")) {
        // Without "/." the path would read back as a host: "web+x:/.//p" is not "web+x://p".
        url.href += "/.";
    }
    url.href += url.path;
    if (url.query) url.href += "?" + *url.query;
    if (url.fragment) url.href += "#" + *url.fragment;
    return url;
}

namespace {

std::string form_piece(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
                   hex_value(s[i + 2]) >= 0) {
            out += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (true) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        if (!piece.empty()) {
            auto eq = piece.find('=');
            std::string_view name = piece.substr(0, eq);
            std::string_view value =
                eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            pairs.emplace_back(form_piece(name), form_piece(value));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

std::optional<std::string> first_form_value(std::string_view query, std::string_view name) {
    for (auto& [n, v] : form_decode(query)) {
        if (n == name) return v;
    }
    return std::nullopt;
}

}  // namespace kv
