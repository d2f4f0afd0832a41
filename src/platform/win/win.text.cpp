/*
 * Converts text between UTF-8 and UTF-16 with the Win32 calls, and reads environment variables
 * through the wide API. Each conversion asks twice: first with no buffer for the length, then to
 * fill a string of exactly that length.
 */
#include "platform/win/win.text.hpp"

#include <windows.h>

#include <vector>

namespace kv::win {

std::optional<std::wstring> to_wide(std::string_view s) {
    // Zero input length makes the Win32 call fail, so empty text is answered here rather than read
    // as invalid.
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                                      static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                        w.data(), n);
    return w;
}

std::optional<std::string> to_utf8(std::wstring_view w) {
    if (w.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(),
                                      static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()),
                        s.data(), n, nullptr, nullptr);
    return s;
}

std::optional<std::string> environment(const wchar_t* name) {
    // The narrow getenv would hand over the ANSI code page's idea of the value.
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return std::nullopt;
    // The first call's count includes the terminating null, so the buffer fits it.
    std::vector<wchar_t> value(n);
    const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
    // Success returns the length without the null, always below n; n or more means the value grew
    // between the calls.
    if (got == 0 || got >= n) return std::nullopt;
    return to_utf8(std::wstring_view(value.data(), got));
}

}  // namespace kv::win
