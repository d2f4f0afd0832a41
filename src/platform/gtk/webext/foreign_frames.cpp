// Web process side: what documents of other origins may not do in the application's windows.
//
// A frame of another site (a partner's widget, an advertisement, a shop's own sub-domain) shares
// the window with the service's page. WebKit shows its alert, confirm and prompt exactly like
// the service's own, titled with the window's address, and what the cashier types goes to the
// frame; it opens the print box for the frame's print(); and the frame's history.back() takes the
// whole window back, off the page being typed in. The UI process cannot tell which frame asked
// for a dialog or a print. Here each document is known as it gets its script environment: in a
// document whose origin is not the service's (or the application's own local pages), alert,
// confirm, prompt, print and the history's traversals are replaced before any of its scripts
// run, as properties it cannot redefine. They answer at once as a dismissed dialog would
// (nothing, false, null), so a storm of them cannot hold the page; the first of each kind in a
// document is reported to the UI process, which logs it.
//
// The origin is read in a script world of our own: the document's scripts cannot change what
// `self.origin` says there. about:blank and srcdoc documents have their creator's origin, so a
// frame cannot escape through a fresh child document of its own; sandboxed and data: documents
// have an opaque origin, which is never the service's.
#include "platform/gtk/webext/foreign_frames.hpp"

#include <string>
#include <string_view>

#include <jsc/jsc.h>

namespace kv::webext {

namespace {

constexpr const char* refused_message = "kv-frame-refused";

std::string service_origin;
std::string local_origin;
WebKitScriptWorld* origin_world = nullptr;

// What a replaced function needs: which page to tell, what it is, and whether it told already.
struct Stub {
    WebKitWebPage* page;
    std::string origin;
    std::string kind;  // "alert", "confirm", "prompt", "print", "history"
    bool told = false;
};

void tell_view(Stub& s) {
    if (s.told) return;
    s.told = true;
    WebKitUserMessage* m = webkit_user_message_new(
        refused_message, g_variant_new("(ss)", s.kind.c_str(), s.origin.c_str()));
    webkit_web_page_send_message_to_view(s.page, m, nullptr, nullptr, nullptr);
}

// The value each replaced function gives back: what the dialog gives when dismissed.
JSCValue* answered(GPtrArray*, gpointer data) {
    auto* s = static_cast<Stub*>(data);
    tell_view(*s);
    JSCContext* ctx = jsc_context_get_current();
    if (s->kind == "confirm") return jsc_value_new_boolean(ctx, FALSE);
    if (s->kind == "prompt") return jsc_value_new_null(ctx);
    return jsc_value_new_undefined(ctx);
}

void free_stub(gpointer data) {
    delete static_cast<Stub*>(data);
}

// Replaces `object[name]` by a function answering as `kind`, neither writable nor configurable.
void replace(JSCContext* ctx, JSCValue* object, const char* name, WebKitWebPage* page,
             const std::string& origin, const char* kind) {
    if (!object || !jsc_value_is_object(object)) return;
    auto* stub = new Stub{page, origin, kind};
    JSCValue* fn = jsc_value_new_function_variadic(ctx, name, G_CALLBACK(answered), stub, free_stub,
                                                   JSC_TYPE_VALUE);
    jsc_value_object_define_property_data(object, name, JSC_VALUE_PROPERTY_ENUMERABLE, fn);
    g_object_unref(fn);
}

JSCValue* property_of(JSCContext* ctx, const char* expression) {
    return jsc_context_evaluate(ctx, expression, -1);
}

std::string origin_of(WebKitFrame* frame) {
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, origin_world);
    if (!ctx) return "null";
    JSCValue* v = jsc_context_evaluate(ctx, "self.origin", -1);
    std::string origin = "null";
    if (v && jsc_value_is_string(v)) {
        char* text = jsc_value_to_string(v);
        origin = text;
        g_free(text);
    }
    if (v) g_object_unref(v);
    g_object_unref(ctx);
    return origin;
}

bool trusted(WebKitFrame* frame, const std::string& origin) {
    if (!service_origin.empty() && origin == service_origin) return true;
    // The application's own pages (a custom scheme, whose origin WebKit may call opaque): known
    // by their address, which no web page can give a frame of its own.
    const char* uri = webkit_frame_get_uri(frame);
    const std::string_view address = uri ? uri : "";
    return !local_origin.empty() && address.starts_with(local_origin + "/");
}

constexpr const char* exec_command_guard = R"JS((() => {
  const proto = self.Document && Document.prototype;
  const own = proto && proto.execCommand;
  if (typeof own !== "function") return;
  const print = self.print;
  Object.defineProperty(proto, "execCommand", {
    enumerable: true,
    value: function execCommand(command, ...rest) {
      if (String(command).toLowerCase() === "print") {
        print();
        return false;
      }
      return own.call(this, command, ...rest);
    },
  });
})();)JS";

void on_window_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    const std::string origin = origin_of(frame);
    if (trusted(frame, origin)) return;
    JSCContext* ctx = webkit_frame_get_js_context(frame);
    if (!ctx) return;
    JSCValue* global = jsc_context_get_global_object(ctx);
    for (const char* kind : {"alert", "confirm", "prompt", "print"}) {
        replace(ctx, global, kind, page, origin, kind);
    }
    // document.execCommand("print") opens the print box too: refused the same way (through the
    // replaced print(), which tells), every other command goes on. Defined here, before any of
    // the document's scripts runs, so the original is out of their reach.
    JSCValue* done = jsc_context_evaluate(ctx, exec_command_guard, -1);
    if (done) g_object_unref(done);
    // The history's traversals, on the object and on its prototype (where the page would look
    // for the originals).
    for (const char* where : {"self.history", "self.History && History.prototype"}) {
        JSCValue* object = property_of(ctx, where);
        for (const char* name : {"back", "forward", "go"}) {
            replace(ctx, object, name, page, origin, "history");
        }
        if (object) g_object_unref(object);
    }
    g_object_unref(global);
    g_object_unref(ctx);
}

}  // namespace

void guard_foreign_frames(std::string service, std::string local) {
    service_origin = std::move(service);
    local_origin = std::move(local);
    origin_world = webkit_script_world_new_with_name("kv-origin");
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_cleared), nullptr);
}

}  // namespace kv::webext
