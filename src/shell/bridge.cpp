/*
 * Carries out the command bridge: a page's call is looked up by exact name, its arguments are
 * checked against the command's table and moved into an Args, and the command then runs either at
 * once on the UI thread or as a task on the runtime. A task's result is posted back to the UI
 * thread before the reply. Unknown names, bad arguments and thrown exceptions all become error
 * texts for that same reply, so the page's promise settles every time. The two shell commands
 * limit what they accept.
 */
#include "shell/bridge.hpp"

#include <array>
#include <exception>
#include <string_view>

#include "base/config.hpp"
#include "platform/bridge_message.hpp"
#include "shell/app.hpp"

namespace kv {

namespace {

// Wording for the type error text, e.g. "login: argument `email` must be a string"; the final
// return covers a value outside the listed cases.
std::string_view type_name(ArgType t) {
    switch (t) {
        case ArgType::string:
            return "a string";
        case ArgType::string_or_null:
            return "a string or null";
        case ArgType::boolean:
            return "a boolean";
        case ArgType::number:
            return "a number";
        case ArgType::object:
            return "an object";
        case ArgType::byte_array:
            return "an array of byte values";
    }
    return "?";
}

// A byte_array may be empty; each element must be an integer from 0 to 255, so [0, 255] passes
// while [256], [-1] or [1.5] fail.
bool has_type(const Json& v, ArgType t) {
    switch (t) {
        case ArgType::string:
            return v.is_string();
        case ArgType::string_or_null:
            return v.is_string() || v.is_null();
        case ArgType::boolean:
            return v.is_boolean();
        case ArgType::number:
            return v.is_number();
        case ArgType::object:
            return v.is_object();
        case ArgType::byte_array:
            if (!v.is_array()) return false;
            for (const auto& b : v) {
                if (!b.is_number_integer() && !b.is_number_unsigned()) return false;
                auto n = b.get<std::int64_t>();
                if (n < 0 || n > 255) return false;
            }
            return true;
    }
    return false;
}

}  // namespace

// The accessors look the key up with at(), so a key the command's table does not list, or one read
// with the wrong accessor, throws instead of returning a value.
const std::string& Args::str(const std::string& key) const {
    return values_.at(key).get_ref<const std::string&>();
}

// A null value comes back as nullopt, and so does a string_or_null argument the page left out,
// because decode stores it as null.
std::optional<std::string> Args::str_or_null(const std::string& key) const {
    const auto& v = values_.at(key);
    if (v.is_null()) return std::nullopt;
    return v.get<std::string>();
}

bool Args::boolean(const std::string& key) const {
    return values_.at(key).get<bool>();
}

double Args::number(const std::string& key) const {
    return values_.at(key).get<double>();
}

const Json& Args::json(const std::string& key) const {
    return values_.at(key);
}

// insert_or_assign: adding a second command under the same name replaces the first.
void Dispatcher::add(Command command) {
    auto name = command.name;
    commands_.insert_or_assign(std::move(name), std::move(command));
}

const Command* Dispatcher::find(const std::string& name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

Result<Args> Dispatcher::decode(const Command& command, const std::string& args_json) const {
    // The depth is measured on the raw text before parsing, so an overly nested text is refused
    // without building its tree.
    if (json_depth(args_json, bridge_depth_cap) > bridge_depth_cap) {
        return err(command.name + ": the arguments are nested too deeply");
    }
    // Empty text is read as an empty object; parsing without exceptions gives a discarded value
    // for invalid JSON instead of throwing.
    Json given = Json::parse(
        args_json.empty() ? std::string_view("{}") : std::string_view(args_json), nullptr, false);
    if (given.is_discarded()) return err(command.name + ": the arguments are not valid JSON");
    return decode(command, std::move(given));
}

Result<Args> Dispatcher::decode(const Command& command, Json given) const {
    // Null is taken as no arguments, so a command whose table is empty or holds only
    // string_or_null keys still decodes.
    if (given.is_null()) given = Json::object();
    if (!given.is_object()) return err(command.name + ": the arguments must be an object");

    Json decoded = Json::object();
    // Only keys in the table are copied, so extra keys from the page are dropped; the first
    // failing key in table order decides the error text.
    for (const auto& arg : command.args) {
        auto it = given.find(arg.key);
        if (it == given.end()) {
            if (arg.type == ArgType::string_or_null) {
                decoded[arg.key] = nullptr;
                continue;
            }
            return err(command.name + ": missing argument `" + arg.key + "`");
        }
        if (!has_type(*it, arg.type)) {
            return err(command.name + ": argument `" + arg.key + "` must be " +
                       std::string(type_name(arg.type)));
        }
        // Moved, not copied: a ticket picture is millions of values.
        decoded[arg.key] = std::move(*it);
    }
    return Args(std::move(decoded));
}

void Dispatcher::dispatch(App& app, BridgeCall call, BridgeReply reply) const {
    const Command* command = find(call.command);
    if (!command) {
        reply(err("unknown command: " + call.command));
        return;
    }
    // Arguments the bridge already parsed are used in preference to the text form.
    auto args =
        call.args ? decode(*command, std::move(*call.args)) : decode(*command, call.args_json);
    if (!args) {
        reply(err(args.error()));
        return;
    }
    CallContext ctx{std::move(call.window)};
    auto settle = [](BridgeReply& reply, Result<Json> r) {
        if (r) {
            reply(r->dump());
        } else {
            reply(err(r.error()));
        }
    };
    // A UI command is settled before dispatch returns.
    if (command->ui) {
        settle(reply, command->ui(app, ctx, *args));
        return;
    }
    // Everything the task needs is passed as parameters, which the coroutine copies into its
    // frame, rather than captured: the lambda object is gone once spawn returns while the task
    // keeps running. settle has no captures.
    app.runtime.spawn([](App& app, TaskCommand task, CallContext ctx, Args args, BridgeReply reply,
                         decltype(settle) settle) -> Task<void> {
        Result<Json> r = err("the command failed");
        try {
            r = co_await task(app, std::move(ctx), std::move(args));
        } catch (const std::exception& e) {
            r = err(e.what());
        }
        // The task resumes on the runtime, so the reply is posted back to keep it on the UI
        // thread.
        app.shell.post_ui([reply = std::move(reply), r = std::move(r), settle]() mutable {
            settle(reply, std::move(r));
        });
    }(app, command->task, std::move(ctx), std::move(*args), std::move(reply), settle));
}

Result<Json> open_web(App& app, const std::string& path) {
    // Exact match only: "/contact" passes, but "/contact?x=1" or "/Contact" do not.
    static constexpr std::array<std::string_view, 5> allowed = {
        "/get-started", "/password/reset", "/forgot-password", "/contact", "/"};
    bool ok = false;
    for (auto a : allowed) ok = ok || path == a;
    if (!ok) return err("not allowed");
    auto opened = app.shell.open_url(std::string(config::service_base) + path);
    if (!opened) return err(opened.error());
    return Json(nullptr);
}

void set_lang(App& app, const std::string& lang) {
    // Only "en" turns English on; "bn", an empty string or any other value turns it off.
    const bool english = lang == "en";
    app.alerts->with([&](Alerts& a) { a.english = english; });
}

}  // namespace kv
