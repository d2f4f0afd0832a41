/*
 * Clears what the web left in a view's profile in two stages. First, one profile-wide
 * ClearBrowsingData call covers `profile_wide_kinds()`. Then an OriginSweep chains
 * Storage.clearDataForOrigin DevTools calls, one origin at a time, each started from the previous
 * call's answer. The sweep lives on a shared_ptr captured by every handler, records only the first
 * failure, and hands it to `done` at the end. WinShell::clear_browsing_data reaches the profile
 * through the window's view and forgets the origins only when everything succeeded.
 */
#include "platform/win/webview2.data.hpp"

#include <memory>
#include <utility>

#include "base/json.hpp"
#include "platform/win/win.com.hpp"
#include "platform/win/win.convert.hpp"
#include "platform/win/win.shell.hpp"
#include "platform/win/win.window.hpp"

namespace kv::win {

namespace {

// One origin after the other, each call started when the one before has answered.
struct OriginSweep {
    DevToolsCall devtools;
    std::vector<std::string> origins;
    std::size_t next = 0;
    Status first_failure;
    std::function<void(Status)> done;

    // The shared_ptr is taken by value so each completion handler holds its own reference, keeping
    // the sweep alive until the last answer.
    static void step(std::shared_ptr<OriginSweep> sweep) {
        if (sweep->next >= sweep->origins.size()) {
            // `done` is moved out before it runs, so the sweep keeps no callback afterwards.
            auto done = std::move(sweep->done);
            done(std::move(sweep->first_failure));
            return;
        }
        // `next` advances before the call, so a call that fails at once and re-enters step moves
        // on. With three origins, the sweep goes 0, 1, 2, then calls `done`.
        const std::string origin = sweep->origins[sweep->next++];
        const Json params = {{"origin", origin}, {"storageTypes", "local_storage,indexeddb"}};
        auto answered = make_handler<ICoreWebView2CallDevToolsProtocolMethodCompletedHandler>(
            IID_ICoreWebView2CallDevToolsProtocolMethodCompletedHandler,
            [sweep, origin](HRESULT error, LPCWSTR) {
                // A failed origin is recorded, yet the sweep still goes on to the next one.
                sweep->failed(error, origin);
                step(sweep);
                return S_OK;
            });
        const HRESULT call =
            sweep->devtools(L"Storage.clearDataForOrigin", wide(params.dump()), answered.get());
        if (FAILED(call)) {
            sweep->failed(call, origin);
            step(sweep);
        }
    }

    void failed(HRESULT error, const std::string& origin) {
        // This keeps the first error: with "a" failing and then "b" failing, `done` gets "a: …".
        if (SUCCEEDED(error) || !first_failure) return;
        first_failure = err(origin + ": " + hresult_text(error));
    }
};

}  // namespace

COREWEBVIEW2_BROWSING_DATA_KINDS profile_wide_kinds() {
    return COREWEBVIEW2_BROWSING_DATA_KINDS(
        COREWEBVIEW2_BROWSING_DATA_KINDS_FILE_SYSTEMS | COREWEBVIEW2_BROWSING_DATA_KINDS_WEB_SQL |
        COREWEBVIEW2_BROWSING_DATA_KINDS_CACHE_STORAGE |
        COREWEBVIEW2_BROWSING_DATA_KINDS_SERVICE_WORKERS |
        COREWEBVIEW2_BROWSING_DATA_KINDS_COOKIES | COREWEBVIEW2_BROWSING_DATA_KINDS_DISK_CACHE |
        COREWEBVIEW2_BROWSING_DATA_KINDS_DOWNLOAD_HISTORY |
        COREWEBVIEW2_BROWSING_DATA_KINDS_GENERAL_AUTOFILL |
        COREWEBVIEW2_BROWSING_DATA_KINDS_PASSWORD_AUTOSAVE |
        COREWEBVIEW2_BROWSING_DATA_KINDS_BROWSING_HISTORY |
        COREWEBVIEW2_BROWSING_DATA_KINDS_SETTINGS);
}

void clear_site_data(ICoreWebView2Profile2* profile, DevToolsCall devtools,
                     std::vector<std::string> origins, std::function<void(Status)> done) {
    auto sweep = std::make_shared<OriginSweep>();
    sweep->devtools = std::move(devtools);
    sweep->origins = std::move(origins);
    sweep->done = std::move(done);
    auto cleared = make_handler<ICoreWebView2ClearBrowsingDataCompletedHandler>(
        IID_ICoreWebView2ClearBrowsingDataCompletedHandler, [sweep](HRESULT hr) {
            // Storage is cleared origin by origin even when the rest failed: a sign-out leaves
            // as little behind as it can.
            sweep->failed(hr, "profile");
            // The origin sweep starts only after the profile-wide clear has answered.
            OriginSweep::step(sweep);
            return S_OK;
        });
    const HRESULT hr = profile->ClearBrowsingData(profile_wide_kinds(), cleared.get());
    if (FAILED(hr)) {
        sweep->failed(hr, "profile");
        OriginSweep::step(sweep);
    }
}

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
    // The profile is reached through ICoreWebView2_13, and ClearBrowsingData through Profile2.
    // Missing either reports E_NOINTERFACE.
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
    // The lambda holds its own copy of the view pointer, so the view outlives the window's reset
    // of it while the sweep runs.
    auto view = w->view;
    DevToolsCall devtools = [view](const std::wstring& method, const std::wstring& params,
                                   ICoreWebView2CallDevToolsProtocolMethodCompletedHandler* h) {
        return view->CallDevToolsProtocolMethod(method.c_str(), params.c_str(), h);
    };
    WinShell* shell = this;
    // The origin list is taken once, at the start. Origins added during the sweep are not cleared
    // by this call.
    clear_site_data(profile2.get(), std::move(devtools), origins_.to_clear(),
                    [shell, done = std::move(done)](Status s) {
                        // Kept when something failed: the next sign-out tries them again.
                        if (s) shell->origins_.cleared();
                        done(std::move(s));
                    });
}

}  // namespace kv::win
