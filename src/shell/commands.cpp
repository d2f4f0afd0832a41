// The table of bridge commands. Each subsystem adds the commands it owns.
#include "kot/kitchen_loop.hpp"
#include "kot/ticket.hpp"
#include "printing/printer_window.hpp"
#include "session/session.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"

namespace kv {

namespace {

// A command that answers nothing on success.
Result<Json> done(const Status& s) {
    // Turns a Status into the bridge's answer: JSON null on success, its error text otherwise.
    if (!s) return err(s.error());
    return Json(nullptr);
}

}  // namespace

// Each entry is {name, argument table, UI handler, task handler}; every entry here fills exactly
// one of the two handlers, the empty braces marking the other. Adding a name twice keeps only the
// later entry.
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
    // No arguments; the page receives true or false as JSON, or the probe's error text.
    d.add({"start", {}, {}, [](App& app, CallContext, Args) -> Task<Result<Json>> {
               auto reachable = co_await start(app, app.service);
               if (!reachable) co_return err(reachable.error());
               co_return Json(*reachable);
           }});
    d.add({"login",
           {{"email", ArgType::string}, {"password", ArgType::string}},
           {},
           [](App& app, CallContext, Args a) -> Task<Result<Json>> {
               // The two strings are copied into login's by-value parameters, and its answer
               // object goes back to the page unchanged.
               co_return co_await login(app, a.str("email"), a.str("password"), app.service);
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
           {{"nonce", ArgType::string},
            {"data", ArgType::byte_array},
            {"error", ArgType::string_or_null}},
           [](App& app, const CallContext& c, const Args& a) -> Result<Json> {
               // "error": the page's reason when it has no picture to give.
               const Json& why = a.json("error");
               // data was already checked as an array of integers from 0 to 255; error is null
               // both when the page sent null and when it left the key out, and either becomes
               // nullopt.
               ticket_raster(
                   app, c.window, a.str("nonce"), a.json("data"),
                   why.is_string() ? std::optional(why.get<std::string>()) : std::nullopt);
               return Json(nullptr);
           },
           {}});
    // The Printers window's commands. Each reads printer.json and the printer list afresh; the
    // three setting changes take turns through the settings lock, so they run as tasks.
    d.add({"list_printers", {}, {}, [](App& app, CallContext, Args) -> Task<Result<Json>> {
               // The kitchen environment is built afresh for each call, before the task's first
               // suspension.
               const KitchenEnv env = production_kitchen_env(app);
               Result<Json> answer = co_await list_printers(app, env);
               co_return answer;
           }});
    d.add({"set_printer",
           {{"name", ArgType::string_or_null}},
           {},
           [](App& app, CallContext, Args a) -> Task<Result<Json>> {
               // name may be null or missing; both reach set_printer as nullopt.
               Status s = co_await set_printer(app, a.str_or_null("name"));
               co_return done(s);
           }});
    d.add({"set_stations",
           {{"map", ArgType::object}},
           {},
           [](App& app, CallContext, Args a) -> Task<Result<Json>> {
               const KitchenEnv env = production_kitchen_env(app);
               // map only has to be a JSON object; its contents are left to set_stations.
               Status s = co_await set_stations(app, env, a.json("map"));
               co_return done(s);
           }});
    d.add({"set_raw",
           {{"name", ArgType::string}, {"on", ArgType::boolean}},
           {},
           [](App& app, CallContext, Args a) -> Task<Result<Json>> {
               // on must be a JSON boolean: 1 or "true" fail decoding before set_raw runs.
               Status s = co_await set_raw(app, a.str("name"), a.boolean("on"));
               co_return done(s);
           }});
    d.add({"test_print",
           {{"name", ArgType::string}},
           {},
           [](App& app, CallContext c, Args a) -> Task<Result<Json>> {
               // test_print is the only printer command handed the calling window's label.
               Status s = co_await test_print(app, c.window, a.str("name"));
               co_return done(s);
           }});
    d.add({"test_station",
           {{"name", ArgType::string}, {"station", ArgType::string}, {"paper", ArgType::number}},
           {},
           [](App& app, CallContext, Args a) -> Task<Result<Json>> {
               const KitchenEnv env = production_kitchen_env(app);
               // paper arrives as a double, so 58 and 58.0 both pass decoding; its range is left
               // to test_station.
               Status s = co_await test_station(app, env, a.str("name"), a.str("station"),
                                                a.number("paper"));
               co_return done(s);
           }});
}

}  // namespace kv
