/*
 * Converts text between UTF-8 and UTF-16 with the Win32 code-page calls, and builds error texts
 * from the system's message table; the COM-string and HRESULT helpers both go through `utf8`.
 */
#include "platform/win/win.convert.hpp"

#include <objbase.h>

#include <cstdio>

namespace kv::win {

std::wstring wide(std::string_view s) {
    if (s.empty()) return {};
    // A first call with no buffer returns the length needed in UTF-16 units; the second fills a
    // string of exactly that size, and a failed length call gives "".
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring w(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

std::string utf8(std::wstring_view w) {
    if (w.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string s(std::size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::string take_co_string(LPWSTR s) {
    if (!s) return {};
    // The string is freed only after it has been copied out; a null one is never passed to
    // CoTaskMemFree.
    std::string out = utf8(s);
    CoTaskMemFree(s);
    return out;
}

std::string hresult_text(HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, DWORD(hr), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer) text = utf8(std::wstring_view(buffer, n));
    if (buffer) LocalFree(buffer);
    // System messages end in a line break, trimmed here so that the code follows after a single
    // space.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    if (text.empty()) return std::string("(") + code + ")";
    return text + " (" + code + ")";
}

}  // namespace kv::win
