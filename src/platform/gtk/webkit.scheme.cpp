#include "platform/gtk/webkit.scheme.hpp"

#include <cstring>
#include <random>
#include <string>

#include <libsoup/soup.h>

#include "base/config.hpp"
#include "platform/gtk/gobject_ptr.hpp"

extern "C" void kv_ui_register_resource(void);

namespace kv::gtk {

namespace {

// The placeholder a page puts on its style element; each load gets a fresh nonce in its place.
constexpr std::string_view style_nonce_placeholder = "__KV_STYLE_NONCE__";

std::string_view mime_type(std::string_view path) {
    auto ends = [&](std::string_view ext) {
        return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
    };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".json")) return "application/json";
    if (ends(".ico")) return "image/x-icon";
    return "application/octet-stream";
}

std::string make_nonce() {
    static thread_local std::random_device rd;
    std::uniform_int_distribution<int> dist(0, 61);
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string n(22, ' ');
    for (auto& c : n) c = alphabet[dist(rd)];
    return n;
}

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
    const auto mime = mime_type(path);
    std::string nonce;
    if (mime == "text/html") {
        gsize size = 0;
        const char* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
        std::string text(data, size);
        if (text.find(style_nonce_placeholder) != std::string::npos) {
            nonce = make_nonce();
            for (auto at = text.find(style_nonce_placeholder); at != std::string::npos;
                 at = text.find(style_nonce_placeholder, at + nonce.size())) {
                text.replace(at, style_nonce_placeholder.size(), nonce);
            }
            bytes.reset(g_bytes_new(text.data(), text.size()));
        }
    }

    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), gint64(g_bytes_get_size(bytes.get()))));
    std::string content_type(mime);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                local_content_policy(nonce).c_str());
    if (mime.starts_with("text/") || mime == "application/json") {
        soup_message_headers_append(headers, "Content-Type",
                                    (content_type + "; charset=utf-8").c_str());
    }
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

std::string local_content_policy(std::string_view style_nonce) {
    // Pages talk to native code through a script message handler, not over the network: they may
    // connect nowhere.
    std::string style = "style-src 'self' 'unsafe-inline'";
    if (!style_nonce.empty()) style += " 'nonce-" + std::string(style_nonce) + "'";
    return "default-src 'self'; img-src 'self' data:; " + style +
           "; font-src 'self' data:; script-src 'self'; connect-src 'none'";
}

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

void register_local_scheme(WebKitWebContext* context) {
    const std::string scheme(config::local_scheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure, never "local": a local scheme would break fetch, same-origin frames and images.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace kv::gtk
