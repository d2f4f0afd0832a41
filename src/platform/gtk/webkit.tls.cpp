#include "platform/gtk/webkit.tls.hpp"

#include <set>
#include <string>

#include "base/config.hpp"
#include "platform/gtk/gobject_ptr.hpp"

namespace kv::gtk {

namespace {

GTlsCertificate* standin_authority() {
    // Read once; a missing or broken file simply means nothing extra is trusted.
    static GTlsCertificate* ca = [] {
        const std::string file(config::standin_ca_file);
        if (file.empty()) return static_cast<GTlsCertificate*>(nullptr);
        return g_tls_certificate_new_from_file(file.c_str(), nullptr);
    }();
    return ca;
}

// WebKit reports a certificate it cannot verify against the system store. When the chain leads to
// the stand-in authority and names the host, the host is allowed that certificate and the page
// loads again; anything else stays an error page.
gboolean on_tls_error(WebKitWebView* view, char* failing_uri, GTlsCertificate* certificate,
                      GTlsCertificateFlags, gpointer) {
    GTlsCertificate* ca = standin_authority();
    if (!ca || !certificate || !failing_uri) return FALSE;
    GUri* uri = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr);
    if (!uri) return FALSE;
    const char* host_c = g_uri_get_host(uri);
    const std::string host = host_c ? host_c : "";
    const int port = g_uri_get_port(uri) > 0 ? g_uri_get_port(uri) : 443;
    g_uri_unref(uri);
    if (host.empty()) return FALSE;

    GObjectPtr<GSocketConnectable> identity(g_network_address_new(host.c_str(), guint16(port)));
    if (g_tls_certificate_verify(certificate, identity.get(), ca) != 0) return FALSE;

    // Once per host and certificate: should the same error come back, it is shown, not looped.
    static std::set<std::string> allowed;
    GByteArray* der = nullptr;
    g_object_get(certificate, "certificate", &der, nullptr);
    std::string key = host;
    if (der) {
        key.append(reinterpret_cast<const char*>(der->data), der->len);
        g_byte_array_unref(der);
    }
    if (!allowed.insert(key).second) return FALSE;

    WebKitWebContext* context = webkit_web_view_get_context(view);
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, host.c_str());
    webkit_web_view_load_uri(view, failing_uri);
    return TRUE;
}

}  // namespace

void trust_standin_authority(WebKitWebView* view) {
    if constexpr (config::is_release) return;
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_error), nullptr);
}

}  // namespace kv::gtk
