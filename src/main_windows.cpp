// The entry routine on Windows: assembles the application on the Win32/WebView2 window shell and
// runs its message loop.
// Asio wants Winsock 2 before windows.h can bring in the old Winsock.
#include <winsock2.h>

#include <windows.h>

#include <objbase.h>
#include <shlobj.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/config.hpp"
#include "base/runtime.hpp"
#include "platform/win/win.convert.hpp"
#include "platform/win/win.shell.hpp"
#include "session/service_client.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/lifecycle.hpp"
#include "update/install.hpp"

namespace {

std::filesystem::path known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::filesystem::path out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &path)) && path) out = path;
    CoTaskMemFree(path);
    return out;
}

// Starts the program again, with no arguments: after an update, the new version's program.
void start_again() {
    const std::wstring program = kv::win::wide(kv::program_to_restart());
    std::wstring command = L"\"" + program + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                       nullptr, &si, &pi)) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    } else {
        std::fprintf(stderr, "kelvora: restart failed: %s\n",
                     kv::win::hresult_text(HRESULT_FROM_WIN32(GetLastError())).c_str());
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // WebView2 and the shell's COM objects live in this thread's single-threaded apartment.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {
        return 1;
    }
    const std::wstring id = kv::win::wide(kv::config::app_id);
    // Settings and window state roam with the user; logs, the web profile and updates stay on
    // this PC.
    const auto roaming = known_folder(FOLDERID_RoamingAppData) / id;
    const auto local = known_folder(FOLDERID_LocalAppData) / id;
    kv::Folders folders{roaming, local};

    kv::Runtime runtime;
    kv::win::WinShell shell({roaming, local});
    kv::App app{shell, runtime, folders};
    kv::Dispatcher dispatcher;
    kv::register_commands(dispatcher);
    kv::install_handlers(app, dispatcher);

    // Transfers in flight end now (a stalled service must not keep a closed application alive),
    // and the rest gets about a second. What still runs then (a printer call that hangs) is left
    // to the end of the process, which comes at once.
    shell.set_final_step([&] {
        kv::cancel_service_transfers();
        if (runtime.stop_within(std::chrono::milliseconds(1500))) return;
        std::fprintf(stderr, "kelvora: background work did not stop in time; ending now\n");
        std::fflush(nullptr);
        const int code = shell.exit_code();
        if (shell.restart_requested()) {
            shell.release_instance();
            start_again();
        }
        TerminateProcess(GetCurrentProcess(), UINT(code));
    });
    const int code = shell.run([&app] { return kv::startup(app); });
    // The tasks go while the app they work on still lives: a ticket waiting for its turn of the
    // ticket lock, destroyed with the runtime after the app, would hand the turn on through a
    // lock that is gone.
    kv::end_background_work(app);
    if (shell.restart_requested()) {
        // The new process must find no running instance, or it would hand itself to this one.
        shell.release_instance();
        start_again();
    }
    return code;
}
