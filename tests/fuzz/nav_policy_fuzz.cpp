// Fuzzes the navigation policy and the address parser under it. The input is an address, then
// optionally a line break and the page being left; the first byte picks a starting state.
// Besides crashes and sanitizer reports, it checks what the window relies on:
//   - a preview decides like the real run and changes nothing;
//   - an address that parses writes back to itself when parsed again;
//   - whatever goes to the system's URL opener is a clean http, https, mailto or tel address;
//   - a handed-over link token is 48 ASCII letters and digits;
//   - hop hosts only ever grow.
// fuzz-sources: src/base/web_url.cpp src/shell/nav_policy.cpp
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/web_url.hpp"
#include "shell/nav_policy.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

void check_parser(std::string_view text) {
    auto u = kv::parse_web_url(text);
    if (!u) return;
    auto again = kv::parse_web_url(u->href);
    check(again.ok(), "a written-back address no longer parses");
    check(again->href == u->href, "writing back is not stable");
    check(again->host == u->host, "the host changed on a second reading");
}

bool clean_for_opener(const std::string& url) {
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7F) return false;
    }
    auto u = kv::parse_web_url(url);
    if (!u || u->href != url) return false;
    return u->scheme == "http" || u->scheme == "https" || u->scheme == "mailto" ||
           u->scheme == "tel";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string_view address = rest;
    std::string_view leaving;
    if (auto nl = rest.find('\n'); nl != std::string_view::npos && (mode & 4)) {
        address = rest.substr(0, nl);
        leaving = rest.substr(nl + 1);
    }

    check_parser(address);
    check_parser(leaving);

    kv::NavState start;
    start.logout_pending = (mode & 1) != 0;
    if (mode & 2) start.hop_hosts.insert("partner.example");
    kv::Guarded<kv::NavState> nav(start);

    kv::NavVerdict preview = kv::preview_classify(address, nav, leaving);
    kv::NavState after_preview = nav.snapshot();
    check(after_preview.hop_hosts == start.hop_hosts, "a preview admitted a host");
    check(after_preview.logout_pending == start.logout_pending, "a preview changed the flag");

    kv::NavVerdict verdict = kv::classify(address, nav, leaving);
    check(verdict == preview, "the preview and the real run disagree");
    kv::NavState after = nav.snapshot();
    for (const auto& h : start.hop_hosts) check(after.hop_hosts.contains(h), "a hop host was lost");
    check(after.hop_hosts.size() <= start.hop_hosts.size() + 1, "more than one host admitted");
    check(after.hop_hosts == start.hop_hosts || kv::is_service_origin(leaving),
          "a host admitted from a page of another origin");

    switch (verdict.kind) {
        case kv::NavVerdict::Kind::external:
            check(clean_for_opener(verdict.url), "an unclean address for the opener");
            break;
        case kv::NavVerdict::Kind::print_receipt:
            check(kv::is_service_origin(leaving), "a silent print for a page of another origin");
            break;
        case kv::NavVerdict::Kind::linked:
            check(kv::is_service_origin(leaving), "a link taken from a page of another origin");
            check(kv::is_service_origin(address), "a link taken on another origin");
            if (verdict.token) {
                check(verdict.token->size() == 48, "a token of the wrong length");
                for (char c : *verdict.token) {
                    bool alnum =
                        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                    check(alnum, "a token with a character that is not a letter or digit");
                }
            }
            break;
        default:
            break;
    }

    // The open sentinel with the whole input as its target: the scheme check must hold for any
    // text a page can put there.
    std::string sentinel = "https://open.kelvora.invalid/?u=";
    for (unsigned char c : address) {
        static constexpr char hex[] = "0123456789ABCDEF";
        sentinel += '%';
        sentinel += hex[c >> 4];
        sentinel += hex[c & 15];
    }
    kv::NavVerdict opened = kv::classify(sentinel, nav, leaving);
    check(
        opened.kind == kv::NavVerdict::Kind::external || opened.kind == kv::NavVerdict::Kind::deny,
        "the open sentinel gave another verdict");
    if (opened.kind == kv::NavVerdict::Kind::external) {
        check(clean_for_opener(opened.url), "an unclean address from the open sentinel");
    }
    return 0;
}
