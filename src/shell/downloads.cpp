#include "shell/downloads.hpp"

#include "alerts/indicator.hpp"
#include "base/config.hpp"
#include "base/web_url.hpp"
#include "shell/app.hpp"
#include "shell/lifecycle.hpp"
#include "shell/nav_policy.hpp"

namespace kv {

namespace {

std::string with_name(std::string_view text, const std::string& name) {
    std::string out(text);
    if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, name);
    return out;
}

}  // namespace

bool allow_download(App& app, const std::string& label, const DownloadRequest& request) {
    if (label != main_label || !request.by_user) return false;
    // What is saved comes from the page itself (a blob or data address it made) or from the web.
    auto what = parse_web_url(request.url);
    if (!what || (what->scheme != "https" && what->scheme != "blob" && what->scheme != "data")) {
        return false;
    }
    // The page asking is a web page the window may show: a service page or an admitted partner.
    auto page = parse_web_url(request.page);
    if (!page || page->scheme != "https") return false;
    return preview_classify(request.page, *app.nav, "").kind == NavVerdict::Kind::allow;
}

void download_done(App& app, const std::string& file_name, bool saved) {
    const bool english = app.alerts->with([](Alerts& a) { return a.english; });
    const char* text = saved ? (english ? download_saved_en : download_saved_bn)
                             : (english ? download_failed_en : download_failed_bn);
    notify(app, std::string(config::product_name), with_name(text, file_name));
}

}  // namespace kv
