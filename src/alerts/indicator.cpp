#include "alerts/indicator.hpp"

#include <string>

#include "base/config.hpp"
#include "shell/app.hpp"
#include "shell/lifecycle.hpp"

namespace kv {

void notify(App& app, std::string title, std::string body) {
    app.shell.notify(std::move(title), std::move(body));
}

void set_unread_indicator(App& app, std::uint32_t count) {
    const WindowInfo info = app.shell.window_info(main_label);
    if (!info.exists) return;
    std::string title(config::product_name);
    if (count > 0) title = "(" + std::to_string(count) + ") " + title;
    (void)app.shell.set_title(main_label, title);
    if (count > 0) {
        (void)app.shell.set_badge(main_label, count);
        if (!info.focused) (void)app.shell.request_attention(main_label, true);
    } else {
        (void)app.shell.set_badge(main_label, 0);
        // A taskbar flash ends by itself; the urgency hint stays until it is taken back.
        (void)app.shell.request_attention(main_label, false);
    }
}

}  // namespace kv
