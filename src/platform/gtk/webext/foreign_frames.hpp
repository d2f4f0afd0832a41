// Web process side: documents of other origins get inert dialogs, print and history traversals
// (see foreign_frames.cpp).
#pragma once

#include <string>

#include <webkit2/webkit-web-extension.h>

namespace kv::webext {

// From now on, every document whose origin is not `service` (an origin: scheme, host and port)
// and whose address is not under `local` (the application's own pages) is guarded.
void guard_foreign_frames(std::string service, std::string local);

}  // namespace kv::webext
