#include "platform/win/webview2.navigation.hpp"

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

// The address as WebView2 reports it back: canonical, so the application's own loads match.
std::string canonical(const std::string& url) {
    auto parsed = parse_web_url(url);
    return parsed ? parsed->href : url;
}

bool take(std::deque<std::string>& list, const std::string& url) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == url) {
            list.erase(it);
            return true;
        }
    }
    return false;
}

struct Started {
    std::string url;
    bool redirected = false;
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
    return true;
}

}  // namespace

bool is_web_address(std::string_view url) {
    return starts_with_ci(url, "http:") || starts_with_ci(url, "https:");
}

void note_app_load(MainFrame& frame, const std::string& url) {
    frame.app_loads.push_back(canonical(url));
    while (frame.app_loads.size() > 16) frame.app_loads.pop_front();
}

void forget_navigation(MainFrame& frame, std::uint64_t id) {
    frame.in_flight.erase(id);
}

HRESULT main_navigation_starting(MainFrame& frame, const ShellHandlers& handlers,
                                 ICoreWebView2NavigationStartingEventArgs* args) {
    Started s;
    if (!args) return E_POINTER;
    // What cannot be read is not let through.
    if (!read(args, s)) return args->put_Cancel(TRUE);

    std::string from = frame.committed;
    if (auto it = frame.in_flight.find(s.id); it != frame.in_flight.end()) from = it->second;
    // A redirect only ever leads to another web address: a local page, a file, about: or data:
    // are refused, whatever frame or window.
    if (s.redirected && !is_web_address(s.url)) return args->put_Cancel(TRUE);

    if (frame.hook && handlers.navigation) {
        Navigation n{s.url, s.redirected ? from : frame.committed};
        // The application's own load leaves nothing: it is not the page's doing.
        if (!s.redirected && take(frame.app_loads, canonical(s.url))) n.leaving.clear();
        if (!handlers.navigation(frame.label, n)) return args->put_Cancel(TRUE);
    }
    frame.in_flight[s.id] = s.url;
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
