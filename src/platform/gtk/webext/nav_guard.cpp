// Web process side of the main window's navigation policy.
//
// WebKitGTK asks the UI process about every navigation (decide-policy) but does not say whether
// it is the main frame's or an iframe's. The policy is for the main frame only: iframes of
// service pages must load normally. So the UI process decides for the address alone, tells this
// extension its answer ("kv-nav-expect": address, allowed) and lets the navigation go on; here,
// where WebKit is about to send the request, the main frame's own document request is told apart
// from every other one, and when the policy refused its address it is turned into a request for
// a local address that fails at once: nothing is sent, the page stays as it was, and the UI
// process is told ("kv-nav-main") so that it can act (open the browser, sign out...). Iframes and
// the page's own resources always go on.
//
// A request is the main frame's document request when WebKit has just made its address the
// page's address (it does so when the main frame starts loading, before the request goes out),
// or, after a redirect, when the address that redirected is the page's address; and the UI
// process has given an answer for that address. Answers are never used up, so nothing a page
// sends can spend the answer meant for the main frame.
#include <deque>
#include <string>
#include <unordered_map>

#include <webkit2/webkit-web-extension.h>

#include "platform/gtk/webext/foreign_frames.hpp"

namespace {

constexpr const char* expect_message = "kv-nav-expect";
constexpr const char* main_message = "kv-nav-main";
constexpr const char* ready_message = "kv-nav-ready";
constexpr std::size_t remembered_answers = 512;

struct PageGuard {
    bool hooked = false;  // the UI process applies the policy to this page
    std::unordered_map<std::string, bool> allowed;
    std::deque<std::string> order;  // oldest answer first, to bound the table
};

std::string stopped_address;  // a local address that always fails, from the UI process
std::unordered_map<guint64, PageGuard> guards;

void remember(PageGuard& g, std::string url, bool allowed) {
    auto [it, inserted] = g.allowed.insert_or_assign(url, allowed);
    if (inserted) g.order.push_back(std::move(url));
    while (g.order.size() > remembered_answers) {
        g.allowed.erase(g.order.front());
        g.order.pop_front();
    }
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), expect_message) != 0) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sb)"))) return TRUE;
    const char* url = nullptr;
    gboolean allowed = FALSE;
    g_variant_get(params, "(&sb)", &url, &allowed);
    PageGuard& g = guards[webkit_web_page_get_id(page)];
    g.hooked = true;
    remember(g, url, allowed);
    return TRUE;
}

void tell_view(WebKitWebPage* page, const std::string& url, bool stopped, const char* from) {
    WebKitUserMessage* m = webkit_user_message_new(
        main_message, g_variant_new("(sbs)", url.c_str(), stopped, from ? from : ""));
    webkit_web_page_send_message_to_view(page, m, nullptr, nullptr, nullptr);
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request,
                         WebKitURIResponse* redirected_from, gpointer) {
    auto it = guards.find(webkit_web_page_get_id(page));
    if (it == guards.end() || !it->second.hooked) return FALSE;
    const char* page_uri = webkit_web_page_get_uri(page);
    const char* uri = webkit_uri_request_get_uri(request);
    if (!page_uri || !uri) return FALSE;
    const char* from = redirected_from ? webkit_uri_response_get_uri(redirected_from) : nullptr;
    const bool main_document = g_strcmp0(redirected_from ? from : uri, page_uri) == 0;
    if (!main_document) return FALSE;
    auto answer = it->second.allowed.find(uri);
    if (answer == it->second.allowed.end()) return FALSE;  // not a navigation the UI decided
    const bool stop = !answer->second;
    std::string url(uri);
    if (stop) webkit_uri_request_set_uri(request, stopped_address.c_str());
    tell_view(page, url, stop, from);
    return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
    WebKitUserMessage* m = webkit_user_message_new(ready_message, nullptr);
    webkit_web_page_send_message_to_view(page, m, nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* data) {
    // The held-back address, the service's origin and the address of the application's pages.
    auto* v = const_cast<GVariant*>(data);
    if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE("(sss)"))) return;
    const char* stopped = nullptr;
    const char* service = nullptr;
    const char* local = nullptr;
    g_variant_get(v, "(&s&s&s)", &stopped, &service, &local);
    stopped_address = stopped;
    if (stopped_address.empty()) return;
    kv::webext::guard_foreign_frames(service, local);
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
