#include "platform/win/win.instance.hpp"

#include <sddl.h>

#include <memory>

#include "base/config.hpp"
#include "platform/win/win.convert.hpp"

namespace kv::win {

namespace {

std::wstring user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<BYTE[]> buffer(new BYTE[size ? size : 1]);
    std::wstring out;
    if (size && GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) {
        auto* user = reinterpret_cast<TOKEN_USER*>(buffer.get());
        LPWSTR text = nullptr;
        if (ConvertSidToStringSidW(user->User.Sid, &text)) {
            out = text;
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return out;
}

}  // namespace

std::wstring instance_key() {
    // "Local\": one per logon session; the SID: one per user within it.
    std::wstring key = L"Local\\" + wide(config::app_id);
    const std::wstring sid = user_sid();
    if (!sid.empty()) key += L"." + sid;
    return key;
}

HANDLE claim_or_forward(const std::wstring& key) {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, key.c_str());
    const DWORD error = GetLastError();
    if (mutex && error != ERROR_ALREADY_EXISTS) return mutex;
    if (mutex) CloseHandle(mutex);
    if (!mutex && error != ERROR_ACCESS_DENIED) {
        // No mutex at all: better a second window than none.
        return CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    // The running instance may still be starting: its window comes a moment after its mutex.
    const std::wstring title = key.substr(key.find(L'\\') + 1);
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (HWND first = FindWindowW(message_window_class, title.c_str())) {
            DWORD pid = 0;
            GetWindowThreadProcessId(first, &pid);
            // The first instance may then bring its window to the front.
            if (pid) AllowSetForegroundWindow(pid);
            DWORD_PTR result = 0;
            SendMessageTimeoutW(first, second_launch_message, 0, 0, SMTO_ABORTIFHUNG, 5000,
                                &result);
            return nullptr;
        }
        Sleep(100);
    }
    return nullptr;
}

}  // namespace kv::win
