#include "platform/win/webview2.navigation.hpp"

#include <optional>
#include <utility>

#include "base/web_url.hpp"
#include "platform/win/win.convert.hpp"

namespace kv::win {

namespace {

constexpr std::size_t remembered = 64;

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

struct Started {
    std::string url;
    bool redirected = false;
    bool user = false;
    std::uint64_t id = 0;
};

bool read(ICoreWebView2NavigationStartingEventArgs* args, Started& out) {
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Uri(&uri))) return false;
    out.url = take_co_string(uri);
    BOOL redirected = FALSE;
    if (FAILED(args->get_IsRedirected(&redirected))) return false;
    out.redirected = redirected != FALSE;
    UINT64 id = 0;
    args->get_NavigationId(&id);
    out.id = id;
    BOOL user = FALSE;
    if (SUCCEEDED(args->get_IsUserInitiated(&user))) out.user = user != FALSE;
    return true;
}

constexpr std::size_t remembered_recent = 16;

template <class T>
void remember(std::deque<T>& list, T value) {
    list.push_back(std::move(value));
    while (list.size() > remembered_recent) list.pop_front();
}

// What the top document may save: each address once.
void grant_download(MainFrame& frame, const std::string& url) {
    for (const std::string& d : frame.downloads) {
        if (d == url) return;
    }
    remember(frame.downloads, url);
}

}  // namespace

std::string canonical_address(const std::string& url) {
    auto parsed = parse_web_url(url);
    return parsed ? parsed->href : url;
}

bool is_web_address(std::string_view url) {
    return starts_with_ci(url, "http:") || starts_with_ci(url, "https:");
}

void note_app_load(MainFrame& frame, const std::string& url) {
    frame.app_loads.push_back(canonical_address(url));
    while (frame.app_loads.size() > 16) frame.app_loads.pop_front();
}

void forget_navigation(MainFrame& frame, std::uint64_t id) {
    frame.in_flight.erase(id);
}

void new_document(MainFrame& frame, std::string url) {
    frame.committed = std::move(url);
    frame.announced.clear();
    frame.held.clear();
    // Not `unannounced`: a late word for the navigation that brought this very document must
    // still be used up there, never left for a frame's navigation to the same address.
    frame.downloads.clear();
}

bool top_announced(MainFrame& frame, const ShellHandlers& handlers, std::string_view message,
                   std::optional<std::string>& load) {
    auto a = read_announcement(message);
    // Requests by event are the Linux page's road (this script takes none here): a page that
    // posts one itself is not announcing a navigation.
    if (!a || a->request) return false;
    a->url = canonical_address(a->url);
    // A link with a `download` attribute that the user followed: what it points to may be
    // saved; it may not become a navigation at all.
    if (a->download && a->by_user) grant_download(frame, a->url);
    if (take_address(frame.unannounced, a->url)) {
        // Its navigation went on as nobody's before the word came: it is the top document's
        // after all, and so are its redirects and what it may save.
        for (auto& [id, flight] : frame.in_flight) {
            if (canonical_address(flight.url) != a->url || flight.by_top) continue;
            flight.by_top = true;
            flight.by_user = a->by_user;
        }
        if (a->by_user) grant_download(frame, a->url);
        return true;
    }
    for (auto it = frame.held.begin(); it != frame.held.end(); ++it) {
        if (it->url != a->url) continue;
        Navigation n = std::move(*it);
        frame.held.erase(it);
        n.by_top = true;
        if (frame.hook && handlers.navigation && handlers.navigation(frame.label, n)) {
            // Its navigation finds the announcement when it starts again.
            remember(frame.announced, std::move(*a));
            load = n.url;
        }
        return true;
    }
    remember(frame.announced, std::move(*a));
    return true;
}

HRESULT main_navigation_starting(MainFrame& frame, const ShellHandlers& handlers,
                                 ICoreWebView2NavigationStartingEventArgs* args) {
    Started s;
    if (!args) return E_POINTER;
    // What cannot be read is not let through.
    if (!read(args, s)) return args->put_Cancel(TRUE);

    InFlight now{s.url, true, false};
    std::string from = frame.committed;
    if (auto it = frame.in_flight.find(s.id); it != frame.in_flight.end()) {
        from = it->second.url;
        // A redirect belongs to whoever started what it redirects.
        if (s.redirected) now = InFlight{s.url, it->second.by_top, it->second.by_user};
    } else if (s.redirected) {
        now.by_top = false;  // a redirect of nothing known: nobody's
    }
    // A redirect only ever leads to another web address: a local page, a file, about: or data:
    // are refused, whatever frame or window.
    if (s.redirected && !is_web_address(s.url)) return args->put_Cancel(TRUE);

    if (frame.hook && handlers.navigation) {
        Navigation n{s.url, s.redirected ? from : frame.committed};
        const std::string key = canonical_address(s.url);
        bool announced = false;
        if (!s.redirected) {
            if (take_address(frame.app_loads, key)) {
                // The application's own load leaves nothing: it is not the page's doing.
                n.leaving.clear();
            } else if (auto a = take_announcement(frame.announced, key)) {
                announced = true;
                now.by_user = a->by_user || s.user;
            } else {
                // Nothing the top document said: another frame sent the window here (an iframe
                // setting `top.location`), or its word is still on its way.
                now.by_top = false;
            }
        }
        n.by_top = now.by_top;
        if (!handlers.navigation(frame.label, n)) {
            if (!s.redirected && !now.by_top) {
                Navigation again = n;
                again.url = key;
                remember(frame.held, std::move(again));
            }
            return args->put_Cancel(TRUE);
        }
        if (!s.redirected && !now.by_top && !announced) remember(frame.unannounced, key);
        if (now.by_top && now.by_user) grant_download(frame, key);
    }
    frame.in_flight[s.id] = std::move(now);
    while (frame.in_flight.size() > remembered) frame.in_flight.erase(frame.in_flight.begin());
    return S_OK;
}

HRESULT frame_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
    Started s;
    if (!args) return E_POINTER;
    if (!read(args, s)) return args->put_Cancel(TRUE);
    if (is_web_address(s.url)) return S_OK;
    // An iframe's own about:blank, srcdoc, data: and blob: documents; never after a redirect.
    const bool inline_document = starts_with_ci(s.url, "about:") ||
                                 starts_with_ci(s.url, "data:") || starts_with_ci(s.url, "blob:");
    if (inline_document && !s.redirected) return S_OK;
    // The local pages, file:, mail and phone links and every other scheme.
    return args->put_Cancel(TRUE);
}

HRESULT new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args) {
    if (!args) return E_POINTER;
    // Handled without a new window: the page's window.open gets null.
    return args->put_Handled(TRUE);
}

}  // namespace kv::win
