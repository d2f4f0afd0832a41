// Demo and test builds: the web view trusts the stand-in service's certificate authority.
#pragma once

#include <webkit2/webkit2.h>

#include "platform/gtk/gtk.shell.hpp"

namespace kv::gtk {

// Lets the window's view load pages whose certificate chains to the stand-in authority. Does
// nothing in a release build, which trusts the system store alone.
void trust_standin_authority(GtkShell::Window& w);

}  // namespace kv::gtk
