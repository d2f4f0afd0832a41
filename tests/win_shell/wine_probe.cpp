// Plays the user at a message box of another program (under Wine, every program of one prefix
// shares the desktop): finds the box by its title, prints its text, and presses one of its
// buttons.
//   kv_wine_probe <title> <ok|yes|no|close|wait> <seconds>
// Exits 0 once pressed ("wait": once the box is there), 1 when no such box came in time.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Search {
    std::wstring title;
    HWND found = nullptr;
};

BOOL CALLBACK visit(HWND hwnd, LPARAM data) {
    auto* s = reinterpret_cast<Search*>(data);
    wchar_t cls[64] = {};
    GetClassNameW(hwnd, cls, 64);
    if (std::wcscmp(cls, L"#32770") != 0 || !IsWindowVisible(hwnd)) return TRUE;
    wchar_t text[256] = {};
    GetWindowTextW(hwnd, text, 256);
    // An installer's window adds its page's subcaption to the title, a lone space when empty.
    std::wstring title = text;
    while (!title.empty() && title.back() == L' ') title.pop_back();
    if (s->title == title) {
        s->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

std::string utf8(const std::wstring& w) {
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(std::size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::wstring wide(const char* s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    std::wstring w(std::size_t(n > 0 ? n : 1), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
    w.resize(w.size() - 1);
    return w;
}

// The message of a message box: its longest static text. Searched among all descendants, so
// that a wizard page (a dialog inside the window, as an installer's) is read as well.
BOOL CALLBACK longest_static(HWND child, LPARAM data) {
    auto* text = reinterpret_cast<std::wstring*>(data);
    wchar_t cls[64] = {};
    GetClassNameW(child, cls, 64);
    if (_wcsicmp(cls, L"Static") != 0 || !IsWindowVisible(child)) return TRUE;
    const int n = GetWindowTextLengthW(child);
    if (n <= 0) return TRUE;
    std::wstring part(std::size_t(n) + 1, L'\0');
    GetWindowTextW(child, part.data(), n + 1);
    part.resize(std::size_t(n));
    if (part.size() > text->size()) *text = part;
    return TRUE;
}

std::wstring box_text(HWND box) {
    std::wstring text;
    EnumChildWindows(box, longest_static, reinterpret_cast<LPARAM>(&text));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    Search s{wide(argv[1])};
    const std::string button = argv[2];
    const DWORD limit = DWORD(std::atoi(argv[3])) * 1000;
    const ULONGLONG start = GetTickCount64();
    while (!s.found && GetTickCount64() - start < limit) {
        EnumWindows(visit, reinterpret_cast<LPARAM>(&s));
        if (!s.found) Sleep(100);
    }
    if (!s.found) return 1;
    std::printf("%s\n", utf8(box_text(s.found)).c_str());
    std::fflush(stdout);
    if (button == "wait") return 0;
    if (button == "close") {
        PostMessageW(s.found, WM_CLOSE, 0, 0);
        return 0;
    }
    const int id = button == "yes" ? IDYES : button == "no" ? IDNO : IDOK;
    HWND control = GetDlgItem(s.found, id);
    if (!control) return 3;
    // A click as the button itself would take it.
    SendMessageW(control, BM_CLICK, 0, 0);
    return 0;
}
