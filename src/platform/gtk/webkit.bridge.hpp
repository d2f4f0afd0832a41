// The script bridge of local pages: a `bridge` global defined only on the local origin, and a
// script message handler with reply that carries JSON text both ways.
#pragma once

#include <functional>

#include <webkit2/webkit2.h>

#include "platform/shell.hpp"

namespace kv::gtk {

// Installs the bridge into a view's content manager. `on_call` runs on the UI thread and must
// check the calling view itself; the reply may be called later, on the UI thread.
void install_bridge(WebKitUserContentManager* ucm,
                    std::function<void(BridgeCall, BridgeReply)> on_call);

}  // namespace kv::gtk
