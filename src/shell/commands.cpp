// The table of bridge commands. Each subsystem adds the commands it owns.
#include "kot/ticket.hpp"
#include "session/session.hpp"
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
    d.add({"start", {}, {}, [](App& app, CallContext, Args) -> Task<Result<Json>> {
               auto reachable = co_await start(app);
               if (!reachable) co_return err(reachable.error());
               co_return Json(*reachable);
           }});
    d.add({"login",
           {{"email", ArgType::string}, {"password", ArgType::string}},
           {},
           [](App& app, CallContext, Args a) -> Task<Result<Json>> {
               co_return co_await login(app, a.str("email"), a.str("password"));
           }});
    // The ticket page's answers: heard from the ticket window only, dropped otherwise; the page
    // never learns which.
    d.add({"ticket_ready",
           {{"nonce", ArgType::string}},
           [](App& app, const CallContext& c, const Args& a) -> Result<Json> {
               ticket_ready(app, c.window, a.str("nonce"));
               return Json(nullptr);
           },
           {}});
    d.add({"ticket_raster",
           {{"nonce", ArgType::string}, {"data", ArgType::byte_array}},
           [](App& app, const CallContext& c, const Args& a) -> Result<Json> {
               ticket_raster(app, c.window, a.str("nonce"), a.json("data"));
               return Json(nullptr);
           },
           {}});
}

}  // namespace kv
