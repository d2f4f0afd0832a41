// Updates on Windows come as a signed installer, downloaded, verified and run at exit; that road is
// not built yet. Until it is, the update task says so in update.log once per start instead of
// checking, and nothing is downloaded or installed.
#include "base/config.hpp"
#include "shell/app.hpp"
#include "update/engine.hpp"

namespace kv {

UpdaterSettings update_settings(const App& app) {
    UpdaterSettings s;
    s.service = production_service();
    s.endpoint = std::string(config::update_endpoint);
    s.pubkey = std::string(config::update_pubkey);
    s.current_version = std::string(config::version);
    s.download_dir = app.folders.state / "updates";
    return s;
}

Result<std::unique_ptr<Updater>> make_updater(const UpdaterSettings&) {
    return err("updates are not available for Windows in this version");
}

Status can_update_itself(const UpdaterSettings&) {
    return err("updates are not available for Windows in this version");
}

void remove_update_leftovers(const UpdaterSettings&) {}

}  // namespace kv
