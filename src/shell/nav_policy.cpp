#include "shell/nav_policy.hpp"

#include "base/config.hpp"
#include "base/web_url.hpp"

namespace kv {

namespace {

// The service's own host and its sub-domains (host names arrive in lower case): pages that may be
// shown in the window. Showing is all a sub-domain gets: shops' own web pages live on such names.
bool on_service(std::string_view host) {
    const std::string_view service = config::service_host;
    if (host == service) return true;
    return host.size() > service.size() && host.ends_with(service) &&
           host[host.size() - service.size() - 1] == '.';
}

const WebUrl& service_origin() {
    static const WebUrl origin = [] {
        auto u = parse_web_url(config::service_base);
        return u ? *u : WebUrl{};
    }();
    return origin;
}

// Exactly the service's origin: https, its host, its port. Not a sub-domain, not another port
// of the same host, not plain http.
bool same_origin_as_service(const WebUrl& u) {
    const WebUrl& s = service_origin();
    return u.scheme == "https" && u.host && s.host && *u.host == *s.host && u.port == s.port;
}

// The page being left is the service's own: only then may it admit a hop host, hand the PC a
// link, print silently or speak through the sentinels. Any other site, a sub-domain or an
// admitted partner included, could otherwise act for the shop just by sending the window there.
bool leaving_service_page(std::string_view leaving) {
    auto url = parse_web_url(leaving);
    return url && same_origin_as_service(*url);
}

bool is_local(const WebUrl& u);

// The window leaves the application's own page, or the application itself loads the address
// (no page is left): only then may it go to a local page or an about: page. A page from the web
// never moves the window there, not by a link and not by a redirect.
bool leaving_local_or_application(std::string_view leaving) {
    if (leaving.empty()) return true;
    auto url = parse_web_url(leaving);
    return url && is_local(*url);
}

const std::string& local_host() {
    static const std::string host = [] {
        auto u = parse_web_url(config::local_origin);
        return u && u->host ? *u->host : std::string();
    }();
    return host;
}

bool is_link_token(const std::string& t) {
    if (t.size() != 48) return false;
    for (char c : t) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) return false;
    }
    return true;
}

NavVerdict local_login(NavState& st, bool bye) {
    st.logout_pending = false;
    return NavVerdict::local_login(bye);
}

// The rules for https addresses on hosts that are not sentinels, run under the NavState lock.
NavVerdict classify_web(const WebUrl& u, NavState& st, std::string_view leaving,
                        bool leaving_service, bool by_top) {
    const std::string& h = *u.host;
    const std::string& p = u.path;
    const bool s = on_service(h);

    if (p.size() >= 13 && p.starts_with("/kv-admin-hop")) {
        if (s) return NavVerdict::allow();
        if (st.hop_hosts.contains(h)) return NavVerdict::allow();
        // Admitted only by the service page's own navigation: one click in a frame of any
        // other site inside it must not bring that site into the window.
        if (leaving_service && by_top) {
            st.hop_hosts.insert(h);
            return NavVerdict::allow();
        }
        // Not admitted: the address is treated like any other page of a foreign site.
    }
    if (!s && !st.hop_hosts.contains(h)) return NavVerdict::external(u.href);

    // The rules below that sign the PC in or out act only for the service's own addresses, and
    // only when the top document of the service's own origin (or the application, or its own
    // page) goes there. Another frame sending the window there (no click needed) would sign it
    // out, or in to an account of that frame's choosing, and stop tickets and alerts without a
    // sign; so would a sub-domain's or a partner's page once it is the top document.
    const bool service_address = same_origin_as_service(u);
    const bool acts =
        by_top && service_address && (leaving_service || leaving_local_or_application(leaving));
    if (p == "/desktop/linked") {
        // The link is taken only when the service sends the window there: leaving one of its
        // pages, or by a redirect it made. Any other page could otherwise sign the PC in to an
        // account of its choosing.
        if (!service_address || !leaving_service || !by_top) return NavVerdict::deny();
        std::optional<std::string> token;
        if (u.query) {
            if (auto t = first_form_value(*u.query, "t"); t && is_link_token(*t)) token = *t;
        }
        return NavVerdict::linked(std::move(token));
    }
    if (p == "/desktop/login-needed") {
        return acts ? local_login(st, st.logout_pending) : NavVerdict::deny();
    }
    if (p.starts_with("/desktop/")) return NavVerdict::allow();
    if (p.find("logout") != std::string::npos) {
        if (!by_top) return NavVerdict::deny();
        if (acts) {
            st.logout_pending = true;
            return NavVerdict::allow();
        }
        // Anyone else's sign-out page is just a page: it ends nothing here.
    }
    if (p == "/admin" || p.starts_with("/admin/") || p == "/dashboard") return NavVerdict::allow();
    if (p == "/login" || p.starts_with("/login/")) {
        if (acts) return local_login(st, st.logout_pending);
        if (!by_top) return NavVerdict::deny();
        return NavVerdict::external(u.href);
    }
    if (st.logout_pending) {
        if (acts) return local_login(st, true);
        if (!by_top) return NavVerdict::deny();
    }
    return NavVerdict::external(u.href);
}

NavVerdict open_sentinel(const WebUrl& u) {
    if (!u.query) return NavVerdict::deny();
    auto target = first_form_value(*u.query, "u");
    if (!target) return NavVerdict::deny();
    auto parsed = parse_web_url(*target);
    if (!parsed) return NavVerdict::deny();
    const auto& sc = parsed->scheme;
    if (sc != "http" && sc != "https" && sc != "mailto" && sc != "tel") return NavVerdict::deny();
    return NavVerdict::external(parsed->href);
}

// The shell's own pages: its custom scheme, on which the local origin lives. Should the local
// pages ever be served over a web scheme, only the local origin itself counts.
bool is_local(const WebUrl& u) {
    return u.scheme == config::local_scheme &&
           ((u.scheme != "http" && u.scheme != "https") || u.host == local_host());
}

// Everything up to the https rules: these need no state.
std::optional<NavVerdict> classify_stateless(const WebUrl& u, std::string_view leaving,
                                             bool by_top) {
    if (is_local(u) || u.scheme == "about") {
        // A local page's frames are the application's own pages, so a local page may be reached
        // from one whoever started it; about: and the application's own loads ("" left) only
        // by the top document.
        const bool from_local = !leaving.empty() && leaving_local_or_application(leaving);
        const bool allowed = u.scheme == "about" ? by_top && leaving_local_or_application(leaving)
                                                 : from_local || (by_top && leaving.empty());
        return allowed ? NavVerdict::allow() : NavVerdict::deny();
    }
    // The sentinels speak for the top document (its page script), never for a frame inside it.
    // Of the top documents, only the service's own prints silently; its own pages and the
    // application's may ask for an address to be opened outside. A sub-domain's or a partner's
    // page may be shown, but speaks for nobody.
    if (u.host == print_sentinel_host) {
        return by_top && leaving_service_page(leaving) ? NavVerdict::print_receipt()
                                                       : NavVerdict::deny();
    }
    if (u.host == open_sentinel_host) {
        const bool may = leaving_service_page(leaving) || leaving_local_or_application(leaving);
        return by_top && may ? open_sentinel(u) : NavVerdict::deny();
    }
    if (u.scheme == "mailto" || u.scheme == "tel" || u.scheme == "http") {
        return NavVerdict::external(u.href);
    }
    if (u.scheme != "https") return NavVerdict::deny();
    if (!u.host || u.host->empty()) return NavVerdict::deny();
    return std::nullopt;
}

template <class Run>
NavVerdict decide(std::string_view address, std::string_view leaving, bool by_top, Run&& run) {
    auto u = parse_web_url(address);
    if (!u) return NavVerdict::deny();
    if (auto v = classify_stateless(*u, leaving, by_top)) return *v;
    const bool leaving_service = leaving_service_page(leaving);
    return run(*u, leaving_service);
}

}  // namespace

bool is_service_origin(std::string_view address) {
    return leaving_service_page(address);
}

NavVerdict classify(std::string_view address, Guarded<NavState>& nav, std::string_view leaving,
                    bool by_top) {
    return decide(address, leaving, by_top, [&](const WebUrl& u, bool leaving_service) {
        return nav.with(
            [&](NavState& st) { return classify_web(u, st, leaving, leaving_service, by_top); });
    });
}

NavVerdict preview_classify(std::string_view address, Guarded<NavState>& nav,
                            std::string_view leaving, bool by_top) {
    return decide(address, leaving, by_top, [&](const WebUrl& u, bool leaving_service) {
        NavState copy = nav.snapshot();
        return classify_web(u, copy, leaving, leaving_service, by_top);
    });
}

std::ostream& operator<<(std::ostream& os, const NavVerdict& v) {
    switch (v.kind) {
        case NavVerdict::Kind::allow:
            return os << "Allow";
        case NavVerdict::Kind::external:
            return os << "External(" << v.url << ")";
        case NavVerdict::Kind::local_login:
            return os << "LocalLogin(bye=" << (v.bye ? "true" : "false") << ")";
        case NavVerdict::Kind::linked:
            return os << "Linked(" << (v.token ? *v.token : std::string("no token")) << ")";
        case NavVerdict::Kind::print_receipt:
            return os << "PrintReceipt";
        case NavVerdict::Kind::deny:
            return os << "Deny";
    }
    return os;
}

}  // namespace kv
