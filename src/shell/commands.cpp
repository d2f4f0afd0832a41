// The table of bridge commands. Each subsystem adds the commands it owns.
#include "shell/app.hpp"
#include "shell/bridge.hpp"

namespace kv {

void register_commands(Dispatcher& d) {
    d.add({"open_web",
           {{"path", ArgType::string}},
           [](App& app, const CallContext&, const Args& a) { return open_web(app, a.str("path")); },
           {}});
    d.add({"set_lang",
           {{"lang", ArgType::string}},
           [](App& app, const CallContext&, const Args& a) -> Result<Json> {
               set_lang(app, a.str("lang"));
               return Json(nullptr);
           },
           {}});
}

}  // namespace kv
