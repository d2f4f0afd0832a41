/*
 * Reads and writes the printer settings file: a JSON object with the keys receipt, shop, stations
 * and raw, or a four-element array holding them in that order. Loading first checks the raw bytes
 * (no byte-order mark, valid UTF-8, no NUL), then feeds them to nlohmann's SAX parser with
 * CfgReader, which fills a PrintCfg as events arrive. Any repeated key, wrong type or unexpected
 * shape stops the parse, and every failure yields a default PrintCfg. Saving builds a document
 * tree, dumps it, and writes it through write_file_atomic after creating the folder.
 */
#include "printing/print_cfg.hpp"

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace kv {

namespace {

namespace fs = std::filesystem;

// Checks well-formed UTF-8 from each lead byte: C2–DF starts two bytes, E0–EF three, F0–F4 four.
// C0, C1, F5–FF and stray continuation bytes fail. Only the second byte's range depends on the
// lead; later bytes must be 80–BF. For example, E0 9F 80 fails as overlong and ED A0 80 fails as a
// surrogate.
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int len;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // no overlong forms
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;
        }
        // A sequence cut off by the end fails, e.g. a final lone C3.
        if (end - p < len) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (int i = 2; i < len; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        }
        p += len;
    }
    return true;
}

// Reads the settings straight from the parser's events, so that a repeated key is seen (a
// document tree would silently keep only one of them) and skipped values cost nothing.
class CfgReader {
  public:
    using J = nlohmann::json;
    using number_integer_t = J::number_integer_t;
    using number_unsigned_t = J::number_unsigned_t;
    using number_float_t = J::number_float_t;
    using string_t = J::string_t;
    using binary_t = J::binary_t;

    // Filled in place as values arrive; parse_print_cfg discards it when the parse fails part-way.
    PrintCfg cfg;

    bool null() { return scalar(Kind::null); }
    bool boolean(bool) { return scalar(Kind::other); }
    // A negative number arrives here as Kind::other, so it is refused as a shop number.
    bool number_integer(number_integer_t) { return scalar(Kind::other); }  // carries a sign
    bool number_unsigned(number_unsigned_t v) {
        unsigned_ = v;
        return scalar(Kind::unsigned_int);
    }
    bool number_float(number_float_t, const string_t&) { return scalar(Kind::other); }
    bool string(string_t& s) {
        // Points into the parser's own string, which is only valid during this call; scalar copies
        // it at once.
        string_ = &s;
        return scalar(Kind::string);
    }
    // Returning false from any handler ends sax_parse with false.
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Inside a skipped value, keys are not recorded, so repeats there are allowed. In the stations
    // object each key names a station. Unknown top-level keys send their value to Slot::skip.
    bool key(string_t& k) {
        Frame& f = frames_.back();
        if (f.role == Role::skip) return true;
        // Keys are tracked per frame, so the same key in two different objects is accepted.
        if (!f.keys.insert(k).second) return false;  // the same key twice
        if (f.role == Role::stations) {
            f.station = k;
        } else if (k == "receipt") {
            f.next = Slot::receipt;
        } else if (k == "shop") {
            f.next = Slot::shop;
        } else if (k == "stations") {
            f.next = Slot::stations;
        } else if (k == "raw") {
            f.next = Slot::raw;
        } else {
            f.next = Slot::skip;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    enum class Kind { null, string, unsigned_int, other };
    enum class Role { top, stations, raw, skip };
    // Slot says what the next value fills; invalid marks a fifth element of the top-level array.
    enum class Slot { root, receipt, shop, stations, raw, station_value, raw_item, skip, invalid };

    struct Frame {
        Frame(Role r, bool is_object) : role(r), object(is_object) {}
        Role role;
        bool object = false;
        std::size_t count = 0;  // values seen in an array
        Slot next = Slot::skip;
        std::set<std::string> keys;
        std::string station;
    };

    // Which part of the settings the value that starts now fills.
    Slot take_slot() {
        // With no frame open, the value is the document itself.
        if (frames_.empty()) return Slot::root;
        Frame& f = frames_.back();
        switch (f.role) {
            case Role::top:
                // In the object form the preceding key has already chosen the slot.
                if (f.object) return f.next;
                // Containers call take_slot too, so each element of the top-level array consumes
                // one position, e.g. the third element fills stations.
                switch (f.count++) {
                    case 0:
                        return Slot::receipt;
                    case 1:
                        return Slot::shop;
                    case 2:
                        return Slot::stations;
                    case 3:
                        return Slot::raw;
                    default:
                        return Slot::invalid;  // a fifth element
                }
            case Role::stations:
                return Slot::station_value;
            case Role::raw:
                return Slot::raw_item;
            case Role::skip:
                return Slot::skip;
        }
        return Slot::invalid;
    }

    // Each scalar consumes one slot. A null receipt clears it, and shop takes only a non-negative
    // integer. A scalar at the root, in the stations or raw slot, or as a fifth array element
    // fails, e.g. "stations": "x".
    bool scalar(Kind kind) {
        switch (take_slot()) {
            case Slot::receipt:
                if (kind == Kind::null) {
                    cfg.receipt.reset();
                    return true;
                }
                if (kind != Kind::string) return false;
                cfg.receipt = *string_;
                return true;
            case Slot::shop:
                if (kind != Kind::unsigned_int) return false;
                cfg.shop = unsigned_;
                return true;
            case Slot::station_value:
                if (kind != Kind::string) return false;
                cfg.stations[frames_.back().station] = *string_;
                return true;
            case Slot::raw_item:
                if (kind != Kind::string) return false;
                cfg.raw.insert(*string_);
                return true;
            case Slot::skip:
                return true;
            default:
                return false;
        }
    }

    bool open(bool object) {
        // Nothing of ours nests this deep; a file that does is not a settings file.
        if (frames_.size() >= json_depth_cap) return false;
        switch (take_slot()) {
            case Slot::root:
                frames_.emplace_back(Role::top, object);
                return true;
            case Slot::stations:
                // stations must be an object and raw an array; a container in a skipped slot gets
                // a skip frame, so everything inside it is ignored.
                if (!object) return false;
                frames_.emplace_back(Role::stations, true);
                return true;
            case Slot::raw:
                if (object) return false;
                frames_.emplace_back(Role::raw, false);
                return true;
            case Slot::skip:
                frames_.emplace_back(Role::skip, object);
                return true;
            default:
                return false;
        }
    }

    bool close() {
        // The parser reports only matched ends, so a frame is always there to pop.
        frames_.pop_back();
        return true;
    }

    std::vector<Frame> frames_;
    std::string* string_ = nullptr;
    std::uint64_t unsigned_ = 0;
};

}  // namespace

PrintCfg parse_print_cfg(std::string_view bytes) {
    // The parser would step over a byte-order mark silently; the file never has one.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return {};
    if (!valid_utf8(bytes)) return {};
    // The parser reads a NUL byte as the end of its input; in the file it is just a stray byte.
    if (bytes.find('\0') != std::string_view::npos) return {};
    CfgReader reader;
    try {
        // A false handler result or a syntax error both end here; parse_error returns false rather
        // than throwing.
        if (!nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader)) return {};
    } catch (const std::exception&) {
        return {};
    }
    return std::move(reader.cfg);
}

// Always writes the object form; a missing receipt becomes null, which parse_print_cfg reads back
// as no receipt.
Result<std::string> serialize_print_cfg(const PrintCfg& cfg) {
    Json doc = Json::object();
    doc["receipt"] = cfg.receipt ? Json(*cfg.receipt) : Json(nullptr);
    doc["shop"] = cfg.shop;
    Json stations = Json::object();
    for (const auto& [id, printer] : cfg.stations) stations.emplace(id, printer);
    doc["stations"] = std::move(stations);
    Json raw = Json::array();
    for (const auto& printer : cfg.raw) raw.push_back(printer);
    doc["raw"] = std::move(raw);
    try {
        // nlohmann's dump throws type_error for a string that is not valid UTF-8; that becomes an
        // error here instead of an exception.
        return doc.dump();
    } catch (const Json::type_error&) {
        return err("printer settings hold text that is not valid UTF-8");
    }
}

// Every failure, including an empty folder or an unreadable file, gives the defaults rather than
// an error.
PrintCfg load_print_cfg(const fs::path& config_folder) {
    if (config_folder.empty()) return {};
    // Not a plain file (a folder, a FIFO that would block the read), or one far larger than any
    // settings: not ours.
    auto bytes = read_regular_file(config_folder / print_cfg_file, print_cfg_max_size);
    if (!bytes) return {};
    return parse_print_cfg(*bytes);
}

Status save_print_cfg(const fs::path& config_folder, const PrintCfg& cfg) {
    if (config_folder.empty()) return err("no config folder");
    std::error_code ec;
    // The folder must exist before the atomic write; failing to create it ends the save with its
    // error text.
    fs::create_directories(config_folder, ec);
    if (ec) return err(error_text(ec));
    auto text = serialize_print_cfg(cfg);
    if (!text) return err(text.error());
    return write_file_atomic(config_folder / print_cfg_file, *text);
}

}  // namespace kv
