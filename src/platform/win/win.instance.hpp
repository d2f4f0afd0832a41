// One instance per user: a named mutex held for the life of the process, and the first
// instance's message window, which a later launch finds and tells before it ends.
#pragma once

#include <windows.h>

#include <string>

namespace kv::win {

// The message a later launch sends to the first instance's message window.
inline constexpr UINT second_launch_message = WM_APP + 3;
// The class of the shell's message window.
inline constexpr const wchar_t* message_window_class = L"KelvoraDesktopShell";

// The key of this user's instance: the application id and the user's SID.
std::wstring instance_key();

// Tries to become the instance for `key`. On success returns the mutex (held until closed);
// otherwise tells the running instance (letting it come to the front) and returns null.
HANDLE claim_or_forward(const std::wstring& key);

}  // namespace kv::win
