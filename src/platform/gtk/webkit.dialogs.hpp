// The dialogs a window's pages ask for (alert, confirm, prompt), and what documents of other
// origins were kept from doing.
#pragma once

#include <webkit2/webkit2.h>

#include "platform/gtk/gtk.shell.hpp"

namespace kv::gtk {

// A page's own dialogs are shown until they come in a storm, then answered as dismissed without
// being shown (shell/dialog_storm.hpp); what the web process extension refused to documents of
// other origins (webext/foreign_frames.cpp) is logged, once per kind and origin a page.
void guard_dialogs(GtkShell::Window& w);

}  // namespace kv::gtk
