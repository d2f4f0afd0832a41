// The command bridge's dispatcher: local pages call `bridge.invoke(cmd, args)`; the dispatcher
// finds the command by its exact name, checks every argument by key and type before the command
// runs, and settles the page's promise with JSON text or an error text.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "platform/shell.hpp"

namespace kv {

struct App;

enum class ArgType { string, string_or_null, boolean, number, object, byte_array };

struct ArgSpec {
    std::string key;
    ArgType type;
};

// The decoded arguments of one call; every key of the command's table is present with its type
// checked (a string-or-null argument may be null).
class Args {
  public:
    explicit Args(Json values) : values_(std::move(values)) {}
    const std::string& str(const std::string& key) const;
    std::optional<std::string> str_or_null(const std::string& key) const;
    bool boolean(const std::string& key) const;
    double number(const std::string& key) const;
    const Json& json(const std::string& key) const;

  private:
    Json values_;
};

struct CallContext {
    std::string window;  // label of the calling window
};

using UiCommand = std::function<Result<Json>(App&, const CallContext&, const Args&)>;
using TaskCommand = std::function<Task<Result<Json>>(App&, CallContext, Args)>;

struct Command {
    std::string name;
    std::vector<ArgSpec> args;
    UiCommand ui;      // runs at once on the UI thread, or
    TaskCommand task;  // runs as a detached task on the runtime
};

class Dispatcher {
  public:
    void add(Command command);

    // Checks the arguments of a call against the command's table. The error names the command
    // and the key.
    Result<Args> decode(const Command& command, const std::string& args_json) const;
    // The same for arguments parsed already; their values are moved into the result.
    Result<Args> decode(const Command& command, Json given) const;

    // Runs one call from the UI thread. `reply` is called exactly once, on the UI thread.
    void dispatch(App& app, BridgeCall call, BridgeReply reply) const;

    const Command* find(const std::string& name) const;

  private:
    std::map<std::string, Command, std::less<>> commands_;
};

// The commands that belong to the shell itself.
Result<Json> open_web(App& app, const std::string& path);
void set_lang(App& app, const std::string& lang);

// Adds every command of the program to `dispatcher`.
void register_commands(Dispatcher& dispatcher);

}  // namespace kv
