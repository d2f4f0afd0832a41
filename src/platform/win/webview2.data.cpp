// Clearing what the service left in the web views: cookies, caches, history and the service's
// storage. The local pages' own storage (the language chosen on the login screen) stays.
#include <memory>
#include <utility>

#include "base/config.hpp"
#include "base/json.hpp"
#include "base/web_url.hpp"
#include "platform/win/win.com.hpp"
#include "platform/win/win.convert.hpp"
#include "platform/win/win.shell.hpp"
#include "platform/win/win.window.hpp"

namespace kv::win {

namespace {

// Storage is kept profile-wide (WebView2 clears kinds, not origins) and then wiped for the
// service's origin alone.
constexpr int kept_kinds = int(COREWEBVIEW2_BROWSING_DATA_KINDS_LOCAL_STORAGE) |
                           int(COREWEBVIEW2_BROWSING_DATA_KINDS_INDEXED_DB);

std::string service_origin() {
    auto url = parse_web_url(std::string(config::service_base) + "/");
    if (!url) return std::string(config::service_base);
    std::string origin = url->scheme + "://" + url->host.value_or("");
    if (url->port) origin += ":" + *url->port;
    return origin;
}

}  // namespace

void WinShell::clear_browsing_data(std::string_view label, std::function<void(Status)> done) {
    Window* w = find(label);
    if (!w) {
        done(err("no window labelled \"" + std::string(label) + "\""));
        return;
    }
    if (!w->view) {
        done(err("the window has no web view yet"));
        return;
    }
    auto v13 = w->view.query<ICoreWebView2_13>(IID_ICoreWebView2_13);
    ComPtr<ICoreWebView2Profile> profile;
    if (!v13 || FAILED(v13->get_Profile(profile.out())) || !profile) {
        done(err(hresult_text(E_NOINTERFACE)));
        return;
    }
    auto profile2 = profile.query<ICoreWebView2Profile2>(IID_ICoreWebView2Profile2);
    if (!profile2) {
        done(err(hresult_text(E_NOINTERFACE)));
        return;
    }
    const auto kinds = COREWEBVIEW2_BROWSING_DATA_KINDS(
        int(COREWEBVIEW2_BROWSING_DATA_KINDS_ALL_PROFILE) & ~kept_kinds);
    auto view = w->view;
    auto shared_done = std::make_shared<std::function<void(Status)>>(std::move(done));
    auto handler = make_handler<ICoreWebView2ClearBrowsingDataCompletedHandler>(
        IID_ICoreWebView2ClearBrowsingDataCompletedHandler, [view, shared_done](HRESULT hr) {
            if (FAILED(hr)) {
                (*shared_done)(err(hresult_text(hr)));
                return S_OK;
            }
            Json params = {{"origin", service_origin()},
                           {"storageTypes",
                            "local_storage,indexeddb,websql,cache_storage,"
                            "service_workers,file_systems"}};
            auto cleared = make_handler<ICoreWebView2CallDevToolsProtocolMethodCompletedHandler>(
                IID_ICoreWebView2CallDevToolsProtocolMethodCompletedHandler,
                [shared_done](HRESULT error, LPCWSTR) {
                    (*shared_done)(FAILED(error) ? Status(err(hresult_text(error))) : Status{});
                    return S_OK;
                });
            const HRESULT call = view->CallDevToolsProtocolMethod(
                L"Storage.clearDataForOrigin", wide(params.dump()).c_str(), cleared.get());
            if (FAILED(call)) (*shared_done)(err(hresult_text(call)));
            return S_OK;
        });
    const HRESULT hr = profile2->ClearBrowsingData(kinds, handler.get());
    if (FAILED(hr)) (*shared_done)(err(hresult_text(hr)));
}

}  // namespace kv::win
