// Text at the Windows boundary: the program speaks UTF-8, Windows speaks UTF-16. Nothing else
// converts, and nothing converts anywhere else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv::win {

// UTF-8 → UTF-16; nothing for text that is not UTF-8.
std::optional<std::wstring> to_wide(std::string_view utf8);

// UTF-16 → UTF-8; nothing for an unpaired surrogate.
std::optional<std::string> to_utf8(std::wstring_view utf16);

// The value of an environment variable, as UTF-8; nothing when it is not set.
std::optional<std::string> environment(const wchar_t* name);

}  // namespace kv::win
