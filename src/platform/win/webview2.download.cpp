#include "platform/win/webview2.download.hpp"

#include <shlobj.h>

#include <memory>
#include <utility>

#include "base/web_url.hpp"
#include "platform/download_name.hpp"
#include "platform/win/win.com.hpp"
#include "platform/win/win.convert.hpp"

namespace kv::win {

namespace {

// The name the page suggests: the last part of the path WebView2 would have used.
std::string suggested_name(ICoreWebView2DownloadStartingEventArgs* args) {
    LPWSTR path = nullptr;
    if (FAILED(args->get_ResultFilePath(&path)) || !path) return "";
    const std::string full = take_co_string(path);
    const auto slash = full.find_last_of("\\/");
    return slash == std::string::npos ? full : full.substr(slash + 1);
}

// Removes what was made for a download that did not finish, and only while it is still the
// empty file it was made as.
void remove_reserved(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) == 0 &&
        !ec) {
        std::filesystem::remove(path, ec);
    }
}

struct Job {
    std::string name;
    std::filesystem::path path;
    DownloadEnded ended;
    bool over = false;
};

}  // namespace

std::filesystem::path download_folder() {
    PWSTR path = nullptr;
    std::filesystem::path out;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Downloads, KF_FLAG_CREATE, nullptr, &path)) &&
        path) {
        out = std::filesystem::path(path);
    }
    CoTaskMemFree(path);
    return out;
}

std::string reserve_download(const std::filesystem::path& dir, const std::string& name) {
    if (dir.empty()) return "";
    for (int n = 0; n < 1000; ++n) {
        const std::string candidate = n == 0 ? name : numbered_name(name, n);
        const std::wstring path = (dir / std::filesystem::path(wide(candidate))).wstring();
        // CREATE_NEW fails when anything of that name is there: nothing is ever overwritten.
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return candidate;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return "";
    }
    return "";
}

HRESULT download_starting(MainFrame& frame, const ShellHandlers& handlers,
                          const std::filesystem::path& folder,
                          ICoreWebView2DownloadStartingEventArgs* args, DownloadEnded ended) {
    if (!args) return E_POINTER;
    // Never WebView2's own download bar.
    args->put_Handled(TRUE);
    ComPtr<ICoreWebView2DownloadOperation> op;
    LPWSTR uri = nullptr;
    if (FAILED(args->get_DownloadOperation(op.out())) || !op || FAILED(op->get_Uri(&uri))) {
        return args->put_Cancel(TRUE);
    }
    const std::string url = canonical_address(take_co_string(uri));
    // Only what the main window's top document asked for by a user action, from a page the
    // window may show: not an iframe's download, not one another frame sent the window to.
    const bool allowed =
        frame.hook && take_address(frame.downloads, url) && handlers.download &&
        handlers.download(frame.label, DownloadRequest{url, frame.committed, true});
    if (!allowed) return args->put_Cancel(TRUE);

    auto job = std::make_shared<Job>();
    job->ended = std::move(ended);
    const std::string clean = clean_download_name(suggested_name(args));
    job->name = reserve_download(folder, clean);
    if (job->name.empty()) {
        args->put_Cancel(TRUE);
        if (job->ended) job->ended(clean, false);
        return S_OK;
    }
    job->path = folder / std::filesystem::path(wide(job->name));
    // The empty file just made for it, which WebView2 writes over.
    if (FAILED(args->put_ResultFilePath(job->path.wstring().c_str()))) {
        remove_reserved(job->path);
        args->put_Cancel(TRUE);
        if (job->ended) job->ended(job->name, false);
        return S_OK;
    }
    auto changed = make_handler<ICoreWebView2StateChangedEventHandler>(
        IID_ICoreWebView2StateChangedEventHandler,
        [job](ICoreWebView2DownloadOperation* sender, IUnknown*) {
            COREWEBVIEW2_DOWNLOAD_STATE state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
            if (job->over || !sender || FAILED(sender->get_State(&state))) return S_OK;
            if (state == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) return S_OK;
            job->over = true;
            const bool saved = state == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED;
            if (!saved) remove_reserved(job->path);
            if (job->ended) job->ended(job->name, saved);
            return S_OK;
        });
    EventRegistrationToken token{};
    if (FAILED(op->add_StateChanged(changed.get(), &token))) {
        // Its end would never be known: nothing is saved unseen.
        remove_reserved(job->path);
        args->put_Cancel(TRUE);
        if (job->ended) job->ended(job->name, false);
    }
    return S_OK;
}

}  // namespace kv::win
