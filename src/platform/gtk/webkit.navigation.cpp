#include "platform/gtk/webkit.navigation.hpp"

namespace kv::gtk {

namespace {

// Its own world: the page's scripts can neither see the handler nor remove the listener, and
// the listener is added before any script of the page runs. Same-document navigations never
// reach decide-policy and are not announced.
constexpr const char* announce_world = "kv-nav";
constexpr const char* announce_script = R"JS((() => {
  const nav = window.navigation;
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!nav || !handlers || !handlers.kvNav) return;
  const handler = handlers.kvNav;
  nav.addEventListener("navigate", (e) => {
    if (!e.destination.sameDocument) handler.postMessage(String(e.destination.url));
  });
})();)JS";

}  // namespace

void install_navigation_announcer(WebKitUserContentManager* ucm) {
    webkit_user_content_manager_register_script_message_handler_in_world(ucm, "kvNav",
                                                                         announce_world);
    WebKitUserScript* script = webkit_user_script_new_for_world(
        announce_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, announce_world, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
}

bool enable_navigation_api(WebKitSettings* settings) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    bool found = false;
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* f = webkit_feature_list_get(features, i);
        if (g_strcmp0(webkit_feature_get_identifier(f), "NavigationAPI") == 0) {
            webkit_settings_set_feature_enabled(settings, f, TRUE);
            found = true;
            break;
        }
    }
    webkit_feature_list_unref(features);
    return found;
}

}  // namespace kv::gtk
