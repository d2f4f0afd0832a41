#include "shell/tray.hpp"

#include <string>

#include "printing/printer_window.hpp"
#include "shell/app.hpp"
#include "shell/lifecycle.hpp"

namespace kv {

std::vector<TrayEntry> tray_menu() {
    return {
        {TrayEntryKind::item, tray_open, "Kelvora খুলুন / Open"},
        {TrayEntryKind::check, tray_mute, "বার্তা বন্ধ রাখুন / Mute alerts"},
        {TrayEntryKind::item, tray_printer, "প্রিন্টার… / Printers…"},
        {TrayEntryKind::separator, "", ""},
        {TrayEntryKind::item, tray_quit, "বের হন / Quit"},
    };
}

TraySpec tray_spec() {
    TraySpec desc;
    desc.id = tray_id;
    desc.tooltip = tray_tooltip;
    desc.menu = tray_menu();
    desc.menu_on_left_click = false;
    return desc;
}

void on_tray_menu(App& app, std::string_view id) {
    if (id == tray_open) {
        show_main(app);
    } else if (id == tray_mute) {
        // The menu has flipped its own mark already; `muted` follows it, so both start clear and
        // every click flips both. The pulse reads the flag under the same lock.
        app.alerts->with([](Alerts& a) { a.muted = !a.muted; });
    } else if (id == tray_printer) {
        open_printer_window(app);
    } else if (id == tray_quit) {
        app.shell.exit(0);
    }
}

void on_tray_icon(App& app, const TrayClick& click) {
    // A double click arrives as its own clicks too, so it needs nothing of its own.
    if (click.button == TrayButton::left && click.up && !click.double_click) show_main(app);
}

Status start_tray(App& app) {
    TrayHandlers handlers;
    handlers.menu_event = [&app](const std::string& id) { on_tray_menu(app, id); };
    handlers.icon_event = [&app](const TrayClick& click) { on_tray_icon(app, click); };
    return app.shell.create_tray(tray_spec(), std::move(handlers));
}

}  // namespace kv
