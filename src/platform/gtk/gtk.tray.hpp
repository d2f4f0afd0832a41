// The tray icon of the Linux shell (gtk.tray.cpp); the shell holds it from start-up to the end.
#pragma once

namespace kv::gtk {

class TrayIcon;

struct TrayIconDeleter {
    void operator()(TrayIcon* tray) const;
};

}  // namespace kv::gtk
