// The navigation policy of the main window: what happens to an address the window is about to
// load. Inside the service (its host, its sub-domains and the hop hosts it admitted) only the
// desktop pages, the administration and the dashboard stay in the window; a sign-out is followed
// to the local login screen; everything else opens in the system browser. Only the service's own
// origin, exactly (https, its host, its port: `config::service_base`), acts for the shop: its top
// document alone reaches the application through the addresses that do something (the two
// sentinels, "/desktop/linked", the sign-in and sign-out pages, hop admission). A sub-domain's or
// an admitted partner's page may be shown, and does nothing more.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/guarded.hpp"
#include "shell/state.hpp"

namespace kv {

// Service pages ask for a URL to be opened outside the window with
//   https://open.kelvora.invalid/?u=<percent-encoded absolute URL>
// and for the current page to be printed as a receipt with
//   https://print.kelvora.invalid/?k=receipt
// "invalid" never resolves, so neither address can ever load anywhere. The page script builds
// these addresses from the same two constants.
inline constexpr std::string_view open_sentinel_host = "open.kelvora.invalid";
inline constexpr std::string_view print_sentinel_host = "print.kelvora.invalid";

struct NavVerdict {
    enum class Kind { allow, external, local_login, linked, print_receipt, deny };

    Kind kind = Kind::deny;
    std::string url;                   // external: the address to open outside the window
    bool bye = false;                  // local_login: the user signed out on the service
    std::optional<std::string> token;  // linked: the desktop link token, when well formed

    static NavVerdict allow() { return make(Kind::allow); }
    static NavVerdict external(std::string u) {
        NavVerdict v = make(Kind::external);
        v.url = std::move(u);
        return v;
    }
    static NavVerdict local_login(bool bye) {
        NavVerdict v = make(Kind::local_login);
        v.bye = bye;
        return v;
    }
    static NavVerdict linked(std::optional<std::string> token) {
        NavVerdict v = make(Kind::linked);
        v.token = std::move(token);
        return v;
    }
    static NavVerdict print_receipt() { return make(Kind::print_receipt); }
    static NavVerdict deny() { return make(Kind::deny); }

    bool operator==(const NavVerdict&) const = default;

  private:
    static NavVerdict make(Kind k) {
        NavVerdict v;
        v.kind = k;
        return v;
    }
};

std::ostream& operator<<(std::ostream& os, const NavVerdict& v);

// Decides the fate of a main-window navigation to `address`, and records what the policy must
// remember (a sign-out in progress, an admitted hop host). `leaving` is the address of the page
// the window is leaving, or for a redirect the address that redirected, and empty when the
// application itself loads the address. A host is admitted through "/kv-admin-hop", a link
// token taken, or a receipt printed, only when that page is of the service's own origin; the
// service's sign-in and sign-out pages end the session only when that page is, or the
// application or a local page is; a local page or about: is reached only
// from a local page or by the application. `by_top` is false for a navigation the top document
// did not start itself (another frame sent the window there): such a navigation never reaches
// the addresses that act on the session or the window (hand-over, sign-in and sign-out pages,
// hop admission, both sentinels, local pages), which it finds denied. Holds the NavState lock
// while it runs on a web address that is not a sentinel.
NavVerdict classify(std::string_view address, Guarded<NavState>& nav, std::string_view leaving,
                    bool by_top = true);

// The address is a page of the service's own origin (https, its host, its port; not a
// sub-domain, not an admitted partner): the only pages that act for the shop.
bool is_service_origin(std::string_view address);

// What `classify` would decide now, without changing `nav`.
NavVerdict preview_classify(std::string_view address, Guarded<NavState>& nav,
                            std::string_view leaving, bool by_top = true);

}  // namespace kv
