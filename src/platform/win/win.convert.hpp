// Text at the Win32 boundary: UTF-8 inside the program, UTF-16 only where Windows wants it, and
// the error texts Windows calls fail with.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace kv::win {

// UTF-8 → UTF-16. Bytes that are not UTF-8 become U+FFFD: a text shown to the user is never lost
// whole over one bad byte.
std::wstring wide(std::string_view s);
// UTF-16 → UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8(std::wstring_view w);
// A string that a COM call handed over (CoTaskMemAlloc'd): converted, then freed. Null is "".
std::string take_co_string(LPWSTR s);

// The system's message for `hr`, a space, and the code as "(0x8007000E)"; only the code when the
// system has no message for it.
std::string hresult_text(HRESULT hr);

}  // namespace kv::win
