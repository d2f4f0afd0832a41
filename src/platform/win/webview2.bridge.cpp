#include "platform/win/webview2.bridge.hpp"

#include <charconv>

#include "base/config.hpp"
#include "base/json.hpp"
#include "platform/bridge_message.hpp"
#include "platform/win/win.convert.hpp"

namespace kv::win {

namespace {

std::string quoted(std::string_view s) {
    return Json(std::string(s)).dump();
}

}  // namespace

bool is_local_address(std::string_view url) {
    const auto origin = config::local_origin;
    return url.size() > origin.size() && url.substr(0, origin.size()) == origin &&
           url[origin.size()] == '/';
}

std::string bridge_page_script() {
    // Calls go out as "<number> <JSON>" text; answers come back as JSON objects marked kvBridge,
    // the result itself as JSON text (parsing it here keeps the key order the native side wrote).
    return R"JS((() => {
  const origin = )JS" +
           quoted(config::local_origin) + R"JS(;
  if (window !== window.top || location.origin !== origin || window.bridge) return;
  const wv = window.chrome && window.chrome.webview;
  if (!wv) return;
  const post = wv.postMessage.bind(wv);
  const version = )JS" +
           quoted(config::version) + R"JS(;
  const cap = )JS" +
           std::to_string(bridge_message_cap) + R"JS(;
  const pending = new Map();
  let next = 0;
  wv.addEventListener("message", (e) => {
    const d = e.data;
    if (!d || d.kvBridge !== 1 || typeof d.id !== "number") return;
    const call = pending.get(d.id);
    if (!call) return;
    pending.delete(d.id);
    if (!d.ok) return call.reject(String(d.body));
    try {
      call.resolve(d.body === "" ? null : JSON.parse(d.body));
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
          try {
            post(id + " " + text);
          } catch (x) {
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

std::optional<WebCall> read_web_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    if (!args) return std::nullopt;
    // The document that sent this very message, not the view's address now: a view that is
    // leaving a local page for the web reports the web address while the local page still runs,
    // and the other way round.
    LPWSTR source = nullptr;
    if (FAILED(args->get_Source(&source))) return std::nullopt;
    if (!is_local_address(take_co_string(source))) return std::nullopt;
    LPWSTR message = nullptr;
    if (FAILED(args->TryGetWebMessageAsString(&message)) || !message) return std::nullopt;
    std::string text = take_co_string(message);

    const auto space = text.find(' ');
    if (space == std::string::npos || space == 0 || space > 15) return std::nullopt;
    WebCall out;
    auto [end, ec] = std::from_chars(text.data(), text.data() + space, out.id);
    if (ec != std::errc() || end != text.data() + space || out.id <= 0) return std::nullopt;
    out.call = read_bridge_message(std::string_view(text).substr(space + 1));
    return out;
}

std::string bridge_reply(std::int64_t id, const Result<std::string>& result) {
    Json reply = Json::object();
    reply["kvBridge"] = 1;
    reply["id"] = id;
    reply["ok"] = bool(result);
    reply["body"] = result ? *result : result.error();
    // Text that is not UTF-8 must not make the answer fail: it would leave the page waiting.
    return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kv::win
