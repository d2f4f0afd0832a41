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
    std::string title(config::product_name);
    if (count > 0) title = "(" + std::to_string(count) + ") " + title;
    (void)app.shell.set_title(main_label, title);
}

}  // namespace kv
