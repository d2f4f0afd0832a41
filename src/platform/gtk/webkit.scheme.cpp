#include "platform/gtk/webkit.scheme.hpp"

#include <string>
#include <string_view>

#include <libsoup/soup.h>

#include "base/config.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/local_page.hpp"

extern "C" void kv_ui_register_resource(void);

namespace kv::gtk {

namespace {

void fail(WebKitURISchemeRequest* request, const char* message) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_local_uri(uri)) {
        fail(request, "not a local page");
        return;
    }
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    if (path.find("..") != std::string::npos) {
        fail(request, "not found");
        return;
    }
    std::string resource = "/ui" + path;
    GBytesPtr bytes(
        g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
    if (!bytes) {
        fail(request, "not found");
        return;
    }
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    const LocalResponse page = local_response(path, std::string_view(data, size));
    bytes.reset(g_bytes_new(page.body.data(), page.body.size()));

    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), gint64(page.body.size())));
    webkit_uri_scheme_response_set_content_type(response.get(), page.mime.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : page.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

bool is_local_uri(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    const auto origin = config::local_origin;
    return u.size() > origin.size() && u.substr(0, origin.size()) == origin &&
           u[origin.size()] == '/';
}

void register_packed_files() {
    // Registered by hand: the linker drops a packed-resources object that nothing refers to.
    static const bool registered = (kv_ui_register_resource(), true);
    (void)registered;
}

// The pages name Windows' and macOS's fonts first, which no Linux desktop has; the first of the
// list a Linux desktop does have is the system's interface font. WebKitGTK asks fontconfig about
// every name it meets before it settles, and a name that is not installed costs a whole search of
// the system's fonts: about 100 ms each on a PC with a few hundred fonts, all of it before the
// splash can paint. Here the list starts at the font that is shown anyway; the Bengali text falls
// back to the same fonts as before, so the screens look exactly the same.
void add_local_page_fonts(WebKitUserContentManager* ucm) {
    static constexpr const char* css =
        ":root { --font: system-ui, \"Noto Sans\", \"Noto Sans Bengali\", sans-serif !important; }";
    const std::string pattern = std::string(config::local_origin) + "/*";
    const char* const allow[] = {pattern.c_str(), nullptr};
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
        css, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, allow, nullptr);
    webkit_user_content_manager_add_style_sheet(ucm, sheet);
    webkit_user_style_sheet_unref(sheet);
}

void register_local_scheme(WebKitWebContext* context) {
    const std::string scheme(config::local_scheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure, never "local": a local scheme would break fetch, same-origin frames and images.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace kv::gtk
