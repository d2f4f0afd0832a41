// The Windows road of an update (update/install_road.hpp): the package is the signed per-user
// installer (packaging/windows/installer.nsi). Installing it means starting it, from the very
// file that was verified and is still held open, in passive mode (a progress window, no
// question) and into the folder this program runs from. The installer waits for this process to
// end, puts the new files in place and, after Yes, starts the new version.
#include <windows.h>

#include <string>
#include <vector>

#include "base/config.hpp"
#include "platform/files.hpp"
#include "platform/package_files.hpp"
#include "platform/win/win.text.hpp"
#include "update/engine.hpp"
#include "update/install_road.hpp"

namespace kv {

namespace fs = std::filesystem;

const std::string_view update_target = "windows-x86_64";
const std::string_view package_ending = "-windows-x86_64-setup.exe";

namespace {

constexpr const wchar_t* installed_exe = L"kelvora-desktop.exe";
// Where the installer records the install for this user (its installed-programs entry).
constexpr const wchar_t* uninstall_key =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\app.kelvora.Desktop";

std::string cannot_update(const fs::path& program, const std::string& why) {
    return "this copy of " + std::string(config::product_name) +
           " Desktop cannot update itself: it runs from " + path_text(program) + ", " + why;
}

fs::path this_program(const UpdaterSettings& settings) {
    if (!settings.program.empty()) return settings.program;
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) return fs::path(std::wstring(buffer.data(), n));
        buffer.resize(buffer.size() * 2);
    }
}

// The folder the installer put the program in, as it recorded it for this user.
Result<fs::path> installed_folder() {
    DWORD size = 0;
    LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, uninstall_key, L"InstallLocation", RRF_RT_REG_SZ,
                              nullptr, nullptr, &size);
    if (rc != ERROR_SUCCESS) return err(os_error_text(int(rc)));
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    rc = RegGetValueW(HKEY_CURRENT_USER, uninstall_key, L"InstallLocation", RRF_RT_REG_SZ, nullptr,
                      text.data(), &size);
    if (rc != ERROR_SUCCESS) return err(os_error_text(int(rc)));
    text.resize(wcsnlen(text.c_str(), text.size()));
    if (text.empty()) return err("the install location is empty");
    return fs::path(text);
}

// The installed program when this is it.
Result<fs::path> installed_program(const UpdaterSettings& settings) {
    const fs::path program = this_program(settings);
    auto folder = installed_folder();
    if (!folder) {
        return err(cannot_update(program, "and no installed copy is recorded for this user (" +
                                              folder.error() + "); install it with its installer"));
    }
    std::error_code ec;
    if (!fs::equivalent(program, *folder / installed_exe, ec)) {
        return err(cannot_update(program, "not from the installed copy in " + path_text(*folder)));
    }
    return program;
}

// Starts `command` with `program`, outside any job this process is in where that is allowed: a
// job that ends its processes with this one would end the installer as well.
bool start(const fs::path& program, std::wstring command, const fs::path& folder) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    for (DWORD flags : {DWORD(CREATE_BREAKAWAY_FROM_JOB), DWORD(0)}) {
        if (CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, flags, nullptr,
                           folder.c_str(), &si, &pi)) {
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
            return true;
        }
        if (GetLastError() != ERROR_ACCESS_DENIED) return false;
    }
    return false;
}

}  // namespace

Status can_install_here(const UpdaterSettings& settings) {
    auto program = installed_program(settings);
    if (!program) return err(program.error());
    return {};
}

Result<Installed> install_package(VerifiedPackage& package, const UpdaterSettings& settings,
                                  bool restart) {
    auto program = installed_program(settings);
    if (!program) return err(program.error());
    const fs::path folder = program->parent_path();
    // /passive: a progress window and no question. /restart: the new version starts when the
    // installer is done (after a failure, the old one). /D= names the folder; it must come last
    // and stay unquoted.
    std::wstring command = L"\"" + package.path.wstring() + L"\" /passive";
    if (restart) command += L" /restart";
    command += L" /D=" + folder.wstring();
    // The package is still open, as verified: nobody can have changed it, and nobody can until
    // the installer runs from it.
    if (!start(package.path, std::move(command), package.path.parent_path())) {
        return err("cannot start the installer " + path_text(package.path) + ": " +
                   os_error_text(static_cast<int>(GetLastError())));
    }
    return Installed{*program, true};
}

void remove_install_leftovers(const UpdaterSettings&) {
    // The installer clears its own half-made files when it runs again; the downloads are the
    // engine's.
}

}  // namespace kv
