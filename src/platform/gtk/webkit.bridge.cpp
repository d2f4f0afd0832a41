#include "platform/gtk/webkit.bridge.hpp"

#include <cstdio>
#include <memory>
#include <string>

#include <jsc/jsc.h>

#include "base/config.hpp"
#include "platform/bridge_message.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/gtk.shell.hpp"

namespace kv::gtk {

namespace {

constexpr const char* handler_name = "kvBridge";
// The message handler lives only in this script world, and the only script ever run in it is
// the relay below, which WebKit injects into local documents alone. A page from anywhere else,
// or any frame inside one, has no way to reach the handler: what arrives comes from a local
// document, whatever the view's address says at that moment (it changes as soon as a navigation
// starts, while the old document still runs).
constexpr const char* bridge_world = "kv-bridge";

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The page's side, in the local document's own world: `bridge.invoke` hands the call to the relay
// through a document event and waits for the relay's answer event. Arguments and results cross as
// JSON text: converting objects through JSCValue loses key order.
std::string page_script() {
    return R"JS((() => {
  if (window.bridge) return;
  const version = )JS" +
           quoted(config::version) + R"JS(;
  const cap = )JS" +
           std::to_string(bridge_message_cap) + R"JS(;
  const pending = new Map();
  let next = 0;
  document.addEventListener("kv-bridge-reply", (e) => {
    const d = e.detail;
    if (typeof d !== "string") return;
    const space = d.indexOf(" ");
    const id = Number(d.slice(0, space));
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    const body = d.slice(space + 2);
    if (d[space + 1] !== "1") return call.reject(body);
    try {
      call.resolve(body === "" ? null : JSON.parse(body));
    } catch (x) {
      call.reject(String(x));
    }
  });
  Object.defineProperty(window, "bridge", {
    value: Object.freeze({
      invoke(cmd, args) {
        let text;
        try {
          text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
        } catch (e) {
          return Promise.reject(String(e));
        }
        if (text.length > cap) return Promise.reject("the message is too large");
        const id = ++next;
        return new Promise((resolve, reject) => {
          pending.set(id, { resolve, reject });
          const taken = !document.dispatchEvent(
            new CustomEvent("kv-bridge-call", { detail: id + " " + text, cancelable: true }));
          if (!taken) {
            pending.delete(id);
            reject("no app");
          }
        });
      },
      getVersion() { return Promise.resolve(version); },
    }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";
}

// The relay, in the bridge's own world of local documents only.
std::string relay_script() {
    return R"JS((() => {
  const origin = )JS" +
           quoted(config::local_origin) + R"JS(;
  const cap = )JS" +
           std::to_string(bridge_message_cap) + R"JS(;
  const handler = window.webkit.messageHandlers.kvBridge;
  document.addEventListener("kv-bridge-call", (e) => {
    const d = e.detail;
    if (typeof d !== "string" || location.origin !== origin) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    const space = d.indexOf(" ");
    if (space < 0 || space > 20) return;
    const id = d.slice(0, space);
    const answer = (ok, body) => document.dispatchEvent(
      new CustomEvent("kv-bridge-reply", { detail: id + " " + (ok ? "1" : "0") + body }));
    if (d.length - space - 1 > cap) return answer(false, "the message is too large");
    handler.postMessage(d.slice(space + 1)).then(
      (r) => answer(true, r === undefined || r === null ? "" : String(r)),
      (x) => answer(false, x && x.message !== undefined ? x.message : String(x)));
  }, true);
})();)JS";
}

using CallHandler = std::function<void(BridgeCall, BridgeReply)>;

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* handler = static_cast<CallHandler*>(data);
    Result<BridgeCall> call = err("the message is not a call");
    if (jsc_value_is_string(message)) {
        GCharPtr text(jsc_value_to_string(message));
        call = read_bridge_message(text.get());
    }
    if (!call) {
        webkit_script_message_reply_return_error_message(reply, call.error().c_str());
        return TRUE;
    }
    webkit_script_message_reply_ref(reply);
    GObjectPtr<JSCContext> context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))));
    auto shared_context = std::shared_ptr<JSCContext>(context.release(), g_object_unref);
    (*handler)(std::move(*call), [reply, shared_context](Result<std::string> r) {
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

void add_local_script(WebKitUserContentManager* ucm, const std::string& source, const char* world) {
    const std::string allow = std::string(config::local_origin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(
                    source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow_list, nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list,
                                       nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
}

// Test builds can list every call the bridge hands on (KV_BRIDGE_TRACE names the file): end-to-end
// tests count what a hostile page got through. Release builds have no such list.
void trace_bridge_call(const BridgeCall& call) {
    if constexpr (!config::is_release) {
        const char* file = g_getenv("KV_BRIDGE_TRACE");
        if (!file || !*file) return;
        if (FILE* f = std::fopen(file, "a")) {
            std::fprintf(f, "%s %s\n", call.window.c_str(), call.command.c_str());
            std::fclose(f);
        }
    }
}

}  // namespace

void install_bridge(WebKitUserContentManager* ucm, CallHandler on_call) {
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, handler_name,
                                                                           bridge_world);
    auto* handler = new CallHandler(std::move(on_call));
    g_signal_connect_data(
        ucm, "script-message-with-reply-received::kvBridge", G_CALLBACK(on_message), handler,
        [](gpointer data, GClosure*) { delete static_cast<CallHandler*>(data); }, GConnectFlags(0));
    add_local_script(ucm, relay_script(), bridge_world);
    add_local_script(ucm, page_script(), nullptr);
}

void GtkShell::wire_bridge(WebKitUserContentManager* ucm, const std::string& label) {
    install_bridge(ucm, [this, label](BridgeCall call, BridgeReply reply) {
        // Only local documents can reach the bridge, whatever the window.
        if (!find(label) || !handlers_.bridge) {
            reply(err("unavailable"));
            return;
        }
        call.window = label;
        trace_bridge_call(call);
        handlers_.bridge(std::move(call), std::move(reply));
    });
}

}  // namespace kv::gtk
