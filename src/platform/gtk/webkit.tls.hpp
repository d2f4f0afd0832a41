// Demo and test builds: the web view trusts the stand-in service's certificate authority.
#pragma once

#include <webkit2/webkit2.h>

namespace kv::gtk {

// Lets `view` load pages whose certificate chains to the stand-in authority. Does nothing in a
// release build, which trusts the system store alone.
void trust_standin_authority(WebKitWebView* view);

}  // namespace kv::gtk
