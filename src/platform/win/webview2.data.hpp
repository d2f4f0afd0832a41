// Clearing what the web left in the views' profile at sign-out, as on Linux: cookies, caches,
// history and every web origin's storage, the hop hosts' and the service's sub-domains' included.
// The local pages' own storage (the language chosen on the login screen) stays.
#pragma once

#include <windows.h>

#include "WebView2.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kv::win {

// The kinds cleared profile-wide: every single kind but local storage and IndexedDB, which the
// local pages use too. Never a composite kind (ALL_DOM_STORAGE, ALL_SITE, ALL_PROFILE): each
// takes local storage with it.
COREWEBVIEW2_BROWSING_DATA_KINDS profile_wide_kinds();

// What clears one origin's storage: WebView2's CallDevToolsProtocolMethod.
using DevToolsCall =
    std::function<HRESULT(const std::wstring& method, const std::wstring& params,
                          ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*)>;

// Clears `profile_wide_kinds()` in the profile, then the local storage and IndexedDB of each
// origin in turn. `done` is called once, with the first failure when there was one (every origin
// is tried all the same).
void clear_site_data(ICoreWebView2Profile2* profile, DevToolsCall devtools,
                     std::vector<std::string> origins, std::function<void(Status)> done);

}  // namespace kv::win
