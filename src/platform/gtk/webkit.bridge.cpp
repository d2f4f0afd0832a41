#include "platform/gtk/webkit.bridge.hpp"

#include <memory>
#include <string>

#include <jsc/jsc.h>
#include <nlohmann/json.hpp>

#include "base/config.hpp"
#include "platform/gtk/gobject_ptr.hpp"

namespace kv::gtk {

namespace {

constexpr const char* handler_name = "kvBridge";

// Arguments and results cross as JSON text: converting objects through JSCValue loses key order.
std::string bridge_script() {
    return R"JS((() => {
  if (window.bridge) return;
  const post = (m) => window.webkit.messageHandlers.kvBridge.postMessage(m);
  const version = ")JS" +
           std::string(config::version) + R"JS(";
  Object.defineProperty(window, "bridge", {
    value: Object.freeze({
      invoke(cmd, args) {
        let text;
        try {
          text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
        } catch (e) {
          return Promise.reject(String(e));
        }
        return post(text).then((r) => (r === undefined || r === "" ? null : JSON.parse(r)),
                               (e) => Promise.reject(e && e.message !== undefined ? e.message : String(e)));
      },
      getVersion() { return Promise.resolve(version); },
    }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";
}

using CallHandler = std::function<void(BridgeCall, BridgeReply)>;

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* handler = static_cast<CallHandler*>(data);
    BridgeCall call;
    if (jsc_value_is_string(message)) {
        GCharPtr text(jsc_value_to_string(message));
        // The envelope {"cmd": ..., "args": ...}; the dispatcher checks the arguments themselves.
        auto envelope = nlohmann::ordered_json::parse(text.get(), nullptr, false);
        if (envelope.is_object() && envelope.contains("cmd") && envelope["cmd"].is_string()) {
            call.command = envelope["cmd"].get<std::string>();
            call.args_json = envelope.contains("args") ? envelope["args"].dump() : "{}";
        }
    }
    webkit_script_message_reply_ref(reply);
    GObjectPtr<JSCContext> context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))));
    auto shared_context = std::shared_ptr<JSCContext>(context.release(), g_object_unref);
    (*handler)(std::move(call), [reply, shared_context](Result<std::string> r) {
        if (r) {
            GObjectPtr<JSCValue> v(jsc_value_new_string(shared_context.get(), r->c_str()));
            webkit_script_message_reply_return_value(reply, v.get());
        } else {
            webkit_script_message_reply_return_error_message(reply, r.error().c_str());
        }
        webkit_script_message_reply_unref(reply);
    });
    return TRUE;
}

}  // namespace

void install_bridge(WebKitUserContentManager* ucm, CallHandler on_call) {
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, handler_name,
                                                                           nullptr);
    auto* handler = new CallHandler(std::move(on_call));
    g_signal_connect_data(
        ucm, "script-message-with-reply-received::kvBridge", G_CALLBACK(on_message), handler,
        [](gpointer data, GClosure*) { delete static_cast<CallHandler*>(data); }, GConnectFlags(0));
    const std::string allow = std::string(config::local_origin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    const std::string source = bridge_script();
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
}

}  // namespace kv::gtk
