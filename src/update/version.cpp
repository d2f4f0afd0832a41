/*
 * Parses semantic version texts and orders them. The parser strips build metadata after the first
 * '+', then the pre-release after the first '-' of what remains. It then requires exactly three
 * numeric core parts with no leading zeros and no 64-bit overflow. Comparison orders the core
 * numbers, then puts a release above its pre-releases, then compares pre-release identifiers
 * pairwise and finally by count. The text overload parses both sides and returns the first parse
 * error.
 */
#include "update/version.hpp"

#include <limits>

namespace kv {

namespace {

bool is_digits(std::string_view s) {
    // An empty part is never digits, so an empty piece from `split` fails every numeric check.
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        const bool ok =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// A numeric part: digits, no leading zero (except "0" itself), within 64 bits.
bool parse_number(std::string_view s, std::uint64_t& out) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        const std::uint64_t d = std::uint64_t(c - '0');
        // Rejects before multiplying. With v = 1844674407370955161, d = 5 passes and reaches the
        // maximum exactly, while d = 6 gives (max-6)/10 = 1844674407370955160 < v and is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// Keeps empty pieces: "1..2" yields "1", "" and "2", and "1.0." yields a trailing "", so stray
// dots fail validation later.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

int compare_identifiers(std::string_view a, std::string_view b) {
    const bool na = is_digits(a);
    const bool nb = is_digits(b);
    if (na && nb) {
        // Both were checked for leading zeros: the longer one is the larger number.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        // Equal lengths with no leading zeros make string order match numeric order.
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (na != nb) return na ? -1 : 1;  // numeric identifiers sort below alphanumeric ones
    const int c = a.compare(b);
    // Plain byte order, so "Z" sorts below "a" and "alpha" below "beta".
    return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
    const auto bad = [&] { return err("\"" + std::string(text) + "\" is not a version"); };
    // Length is capped before any splitting or allocation.
    if (text.size() > 256) return err("the version text is too long");
    std::string_view rest = text;
    // "1.0.0-rc.1+b.7" keeps "b.7" only for validation and continues with "1.0.0-rc.1". A second
    // '+' fails `is_identifier`.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        for (auto part : split(rest.substr(plus + 1), '.')) {
            if (!is_identifier(part)) return bad();
        }
        rest = rest.substr(0, plus);
    }
    Version v;
    // Identifiers may contain '-', so "1.0.0-x-y" has the single pre-release identifier "x-y", and
    // the core can never contain one.
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto part : split(rest.substr(dash + 1), '.')) {
            if (!is_identifier(part)) return bad();
            // "01" is refused, but "0a" is accepted because it is not all digits.
            if (is_digits(part) && part.size() > 1 && part[0] == '0') return bad();
            v.pre.emplace_back(part);
        }
        rest = rest.substr(0, dash);
    }
    const auto core = split(rest, '.');
    if (core.size() != 3) return bad();
    if (!parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
        !parse_number(core[2], v.patch)) {
        return bad();
    }
    return v;
}

int compare_versions(const Version& a, const Version& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    if (a.pre.empty() || b.pre.empty()) {
        if (a.pre.empty() == b.pre.empty()) return 0;
        // 1.0.0 against 1.0.0-rc returns 1.
        return a.pre.empty() ? 1 : -1;
    }
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        // For 1.0.0-alpha.1 against 1.0.0-alpha.beta, the numeric "1" sorts below "beta", giving
        // -1.
        if (int c = compare_identifiers(a.pre[i], b.pre[i]); c != 0) return c;
    }
    if (a.pre.size() == b.pre.size()) return 0;
    // A shorter list with an equal prefix is older: alpha < alpha.1.
    return a.pre.size() < b.pre.size() ? -1 : 1;
}

Result<int> compare_versions(std::string_view a, std::string_view b) {
    auto va = parse_version(a);
    if (!va) return err(va.error());
    auto vb = parse_version(b);
    if (!vb) return err(vb.error());
    return compare_versions(*va, *vb);
}

}  // namespace kv
