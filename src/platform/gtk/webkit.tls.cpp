#include "platform/gtk/webkit.tls.hpp"

#include <set>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/gtk.window.hpp"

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

// The host names and addresses a certificate is for, wildcards left out.
std::vector<std::string> certificate_names(GTlsCertificate* certificate) {
    std::vector<std::string> names;
    GPtrArray* dns = nullptr;
    GPtrArray* ips = nullptr;
    g_object_get(certificate, "dns-names", &dns, "ip-addresses", &ips, nullptr);
    if (dns) {
        for (guint i = 0; i < dns->len; ++i) {
            gsize size = 0;
            auto* data = static_cast<const char*>(
                g_bytes_get_data(static_cast<GBytes*>(g_ptr_array_index(dns, i)), &size));
            std::string name(data ? data : "", data ? size : 0);
            if (!name.empty() && name.find('*') == std::string::npos) names.push_back(name);
        }
        g_ptr_array_unref(dns);
    }
    if (ips) {
        for (guint i = 0; i < ips->len; ++i) {
            GCharPtr text(
                g_inet_address_to_string(static_cast<GInetAddress*>(g_ptr_array_index(ips, i))));
            if (text) names.emplace_back(text.get());
        }
        g_ptr_array_unref(ips);
    }
    return names;
}

// WebKit reports a certificate it cannot verify against the system store. When the chain leads to
// the stand-in authority and names the host, the host is allowed that certificate and the page
// loads again; anything else stays an error page.
gboolean on_tls_error(WebKitWebView* view, char* failing_uri, GTlsCertificate* certificate,
                      GTlsCertificateFlags, gpointer data) {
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
    // The stand-in answers under every name its certificate carries (sub-domains of the service,
    // the loopback address that stands for another site): all of them at once, so that an
    // iframe from one of them loads as one from a real site would, never having been a page.
    for (const std::string& name : certificate_names(certificate)) {
        if (name != host) {
            webkit_web_context_allow_tls_certificate_for_host(context, certificate, name.c_str());
        }
    }
    // The application's own load stays its own: the policy reads a load it did not start as one
    // a frame may have started, and refuses where it leads (the window then stayed on the start
    // screen for good).
    auto* w = static_cast<GtkShell::Window*>(data);
    if (w->app_target == failing_uri) {
        (void)w->shell->navigate(w->label, failing_uri);
    } else {
        webkit_web_view_load_uri(view, failing_uri);
    }
    return TRUE;
}

}  // namespace

void trust_standin_authority(GtkShell::Window& w) {
    if constexpr (config::is_release) return;
    g_signal_connect(w.view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_error), &w);
}

}  // namespace kv::gtk
