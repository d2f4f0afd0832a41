// Changing a setting is load, change, save of the whole file. The setting commands go through
// change_print_cfg, which runs these steps for one change at a time, so two changes that overlap
// (the Printers page saves its stations and its raw printers one right after the other) both
// survive instead of the later save writing back a file read before the earlier one landed.
#pragma once

#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "printing/print_cfg.hpp"
#include "shell/app.hpp"

namespace kv {

// The one lock around every load-change-save of printer.json in this process.
AsyncLock& print_cfg_lock();

// Loads the settings, lets `change` edit them and saves them, holding print_cfg_lock throughout.
// `change` takes PrintCfg& and returns a Result (or Status); an error from it skips the save and is
// returned as is. It runs on the blocking pool (it may ask the spooler; the save flushes to disk).
// Name the lambda before awaiting: `auto change = [...](PrintCfg& c) {...};
// co_await change_print_cfg(app, std::move(change));` (GCC 12 frees the captures of a lambda
// written inside a co_await expression twice).
template <class F>
auto change_print_cfg(App& app, F change) -> Task<std::invoke_result_t<F&, PrintCfg&>> {
    using R = std::invoke_result_t<F&, PrintCfg&>;
    // A named job rather than a lambda inside the co_await: GCC 12 destroys the captures of such
    // a temporary twice.
    auto job = [folder = app.folders.config, change = std::move(change)]() mutable -> R {
        PrintCfg cfg = load_print_cfg(folder);
        R result = change(cfg);
        if (!result) return result;
        if (Status saved = save_print_cfg(folder, cfg); !saved) return err(saved.error());
        return result;
    };
    auto guard = co_await print_cfg_lock().lock();
    R result = co_await run_blocking(app.runtime, std::move(job));
    co_return result;
}

}  // namespace kv
