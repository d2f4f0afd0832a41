/*
 * Forwards the App-based load and save to the configuration folder, and keeps the one settings
 * lock for the whole process.
 */
#include "printing/print_cfg_change.hpp"

namespace kv {

PrintCfg load_print_cfg(App& app) {
    return load_print_cfg(app.folders.config);
}

Status save_print_cfg(App& app, const PrintCfg& cfg) {
    return save_print_cfg(app.folders.config, cfg);
}

AsyncLock& print_cfg_lock() {
    static AsyncLock lock;
    return lock;
}

}  // namespace kv
