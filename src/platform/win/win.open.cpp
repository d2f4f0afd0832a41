// The URL opener: the system's default browser, mail or phone handler. Windows opens whatever it
// is given (a program, a file, a share), so only web, mail and phone addresses get there, and
// only in their parsed, serialised form.
#include <windows.h>

#include <shellapi.h>

#include "base/web_url.hpp"
#include "platform/win/win.convert.hpp"
#include "platform/win/win.shell.hpp"

namespace kv::win {

Status WinShell::open_url(std::string_view url) {
    auto parsed = parse_web_url(url);
    if (!parsed) return err("not an address: " + std::string(url));
    const std::string& scheme = parsed->scheme;
    if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel") {
        return err("addresses of this kind are not opened: " + scheme);
    }
    const std::wstring target = wide(parsed->href);
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) return err(hresult_text(HRESULT_FROM_WIN32(GetLastError())));
    return {};
}

}  // namespace kv::win
