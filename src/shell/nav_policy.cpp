#include "shell/nav_policy.hpp"

#include "base/config.hpp"
#include "base/web_url.hpp"

namespace kv {

namespace {

// The service's own host and its sub-domains (host names arrive in lower case).
bool on_service(std::string_view host) {
    const std::string_view service = config::service_host;
    if (host == service) return true;
    return host.size() > service.size() && host.ends_with(service) &&
           host[host.size() - service.size() - 1] == '.';
}

// The page being left is a service page: only then may it admit a hop host. Any other site
// could otherwise admit itself into the window just by linking to its own "/kv-admin-hop".
bool leaving_service_page(std::string_view leaving) {
    auto url = parse_web_url(leaving);
    return url && url->scheme == "https" && url->host && on_service(*url->host);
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
NavVerdict classify_web(const WebUrl& u, NavState& st, bool leaving_service, bool by_top) {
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

    // The rules below that sign the PC in or out act only for the top document's own
    // navigations. Another frame sending the window there (no click needed) would sign it out,
    // or in to an account of that frame's choosing, and stop tickets and alerts without a sign.
    if (p == "/desktop/linked") {
        // The link is taken only from the service's own host: not a sub-domain, not a hop host;
        // and only when the service sends the window there: leaving one of its pages, or by a
        // redirect it made. Any other page could otherwise sign the PC in to an account of its
        // choosing.
        if (h != config::service_host || !leaving_service || !by_top) return NavVerdict::deny();
        std::optional<std::string> token;
        if (u.query) {
            if (auto t = first_form_value(*u.query, "t"); t && is_link_token(*t)) token = *t;
        }
        return NavVerdict::linked(std::move(token));
    }
    if (p == "/desktop/login-needed") {
        return by_top ? local_login(st, st.logout_pending) : NavVerdict::deny();
    }
    if (p.starts_with("/desktop/")) return NavVerdict::allow();
    if (p.find("logout") != std::string::npos) {
        if (!by_top) return NavVerdict::deny();
        st.logout_pending = true;
        return NavVerdict::allow();
    }
    if (p == "/admin" || p.starts_with("/admin/") || p == "/dashboard") return NavVerdict::allow();
    if (p == "/login" || p.starts_with("/login/")) {
        return by_top ? local_login(st, st.logout_pending) : NavVerdict::deny();
    }
    if (st.logout_pending) return by_top ? local_login(st, true) : NavVerdict::deny();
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
    if (u.host == print_sentinel_host) {
        return by_top ? NavVerdict::print_receipt() : NavVerdict::deny();
    }
    if (u.host == open_sentinel_host) return by_top ? open_sentinel(u) : NavVerdict::deny();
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

NavVerdict classify(std::string_view address, Guarded<NavState>& nav, std::string_view leaving,
                    bool by_top) {
    return decide(address, leaving, by_top, [&](const WebUrl& u, bool leaving_service) {
        return nav.with([&](NavState& st) { return classify_web(u, st, leaving_service, by_top); });
    });
}

NavVerdict preview_classify(std::string_view address, Guarded<NavState>& nav,
                            std::string_view leaving, bool by_top) {
    return decide(address, leaving, by_top, [&](const WebUrl& u, bool leaving_service) {
        NavState copy = nav.snapshot();
        return classify_web(u, copy, leaving_service, by_top);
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
