/*
 * Loads WebView2Loader.dll once from the program's own folder, resolves its two entry points, and
 * caches either the pointers or an error text for the life of the process.
 * webview2_runtime_version and create_environment both read that cache and return its error before
 * calling anything. create_environment builds an in-process COM object, Options, that answers
 * WebView2's environment option queries: browser arguments, the target version, and one custom
 * scheme registration. It then hands that object and a completion handler to the loader; the
 * handler adds a reference to the environment before passing it to `done`.
 */
#include "platform/win/webview2.loader.hpp"

#include <atomic>
#include <memory>
#include <vector>

#include "base/config.hpp"
#include "platform/win/win.com.hpp"
#include "platform/win/win.convert.hpp"

namespace kv::win {

namespace {

using CreateFn =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using VersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

// The runtime version of the SDK the shell is built with (scripts/webview2-sdk.sh): older
// runtimes lack interfaces the shell calls.
constexpr const wchar_t* target_version = L"131.0.2903.40";

// Background work of pages must not slow down when a window is hidden or covered: the ticket
// window is never shown, and a hidden main window still prints receipts.
constexpr const wchar_t* browser_arguments =
    L"--disable-background-timer-throttling --disable-renderer-backgrounding "
    L"--disable-backgrounding-occluded-windows --disable-features=CalculateNativeWinOcclusion";

// Outcome of the single load attempt: `create` and `version` may be called only when `error` is
// empty.
struct Loader {
    HMODULE module = nullptr;
    CreateFn create = nullptr;
    VersionFn version = nullptr;
    std::string error;
};

// The static is initialised once, thread-safely under C++11 rules, and a failure is cached as
// well, so a missing loader is never retried.
const Loader& loader() {
    static const Loader l = [] {
        Loader out;
        // Only the copy beside the program: never one found on the search path.
        std::wstring path(MAX_PATH, L'\0');
        DWORD n = 0;
        // GetModuleFileNameW returns the buffer size when it truncates. For example, a
        // 300-character path in a 260-character buffer returns 260, the buffer grows to 520, and
        // the next call returns 300.
        while ((n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()))) == path.size()) {
            path.resize(path.size() * 2);
        }
        // `n` excludes the terminator, so this drops the zero padding before the folder is taken.
        path.resize(n);
        path = std::filesystem::path(path).parent_path() / L"WebView2Loader.dll";
        // With a full path, this flag makes the DLL's own dependencies resolve from its folder
        // first.
        out.module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!out.module) {
            // GetLastError is read straight after the failed load and turned into an HRESULT for
            // the shared text formatter.
            out.error = "WebView2Loader.dll: " + hresult_text(HRESULT_FROM_WIN32(GetLastError()));
            return out;
        }
        out.create = reinterpret_cast<CreateFn>(reinterpret_cast<void*>(
            GetProcAddress(out.module, "CreateCoreWebView2EnvironmentWithOptions")));
        out.version = reinterpret_cast<VersionFn>(reinterpret_cast<void*>(
            GetProcAddress(out.module, "GetAvailableCoreWebView2BrowserVersionString")));
        // The module stays loaded, but the error stops every caller before a null entry point
        // could be called.
        if (!out.create || !out.version) out.error = "WebView2Loader.dll is not a WebView2 loader";
        return out;
    }();
    return l;
}

// Getters hand strings to WebView2, which frees them with CoTaskMemFree, so each call makes a
// fresh copy that includes the terminator. Null means the allocation failed, and callers turn that
// into E_OUTOFMEMORY.
LPWSTR co_copy(const std::wstring& s) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
    if (out) std::copy(s.c_str(), s.c_str() + s.size() + 1, out);
    return out;
}

// Shared reference counting: the count starts at 1, so the creator holds the first reference, and
// the object deletes itself when the last one is released. The counter is atomic so AddRef and
// Release stay consistent on any thread.
template <class I>
class Unknown : public I {
  public:
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    // Virtual, so the `delete this` above runs the derived destructor, such as Options releasing
    // its schemes.
    virtual ~Unknown() = default;

  private:
    std::atomic<ULONG> refs_{1};
};

// The local scheme: secure, with a host ("kelvora://localhost"), reachable from its own pages
// alone.
class SchemeRegistration final : public Unknown<ICoreWebView2CustomSchemeRegistration> {
  public:
    explicit SchemeRegistration(std::wstring name) : name_(std::move(name)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        // Per COM rules, an interface handed out carries a reference for the caller.
        if (IsEqualIID(riid, IID_IUnknown) ||
            IsEqualIID(riid, IID_ICoreWebView2CustomSchemeRegistration)) {
            *out = static_cast<ICoreWebView2CustomSchemeRegistration*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* value) override {
        return (*value = co_copy(name_)) ? S_OK : E_OUTOFMEMORY;
    }
    // Every getter reports a fixed value, and each setter returns E_NOTIMPL, so whoever reads the
    // registration cannot change it.
    HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* value) override {
        *value = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
        // Its own pages only (requests that carry an Origin: modules, fetches); no other site
        // may ask the scheme for anything.
        auto** list = static_cast<LPWSTR*>(CoTaskMemAlloc(sizeof(LPWSTR)));
        // Both the array and its one string are the caller's to free.
        if (!list) return E_OUTOFMEMORY;
        list[0] = co_copy(wide(config::local_origin));
        // On failure the array is freed and `count` and `origins` are left untouched.
        if (!list[0]) {
            CoTaskMemFree(list);
            return E_OUTOFMEMORY;
        }
        *count = 1;
        *origins = list;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* value) override {
        *value = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }

  private:
    std::wstring name_;
};

// Two interface bases mean two vtables. QueryInterface casts `this` to the base asked for, so each
// returned pointer has the right layout.
class Options final : public Unknown<ICoreWebView2EnvironmentOptions>,
                      public ICoreWebView2EnvironmentOptions4 {
  public:
    // Created with a count of 1 owned by `schemes_`; the destructor releases it.
    Options() { schemes_.push_back(new SchemeRegistration(wide(config::local_scheme))); }
    ~Options() override {
        for (auto* s : schemes_) s->Release();
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) ||
            IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions)) {
            *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
        } else if (IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions4)) {
            *out = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    // One override serves both bases, so a reference taken through either interface lands on the
    // single counter in Unknown.
    ULONG STDMETHODCALLTYPE AddRef() override {
        return Unknown<ICoreWebView2EnvironmentOptions>::AddRef();
    }
    ULONG STDMETHODCALLTYPE Release() override {
        return Unknown<ICoreWebView2EnvironmentOptions>::Release();
    }

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return (*value = co_copy(browser_arguments)) ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override {
        // An empty string is returned, not a null pointer.
        return (*value = co_copy(L"")) ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return (*value = co_copy(target_version)) ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        *allow = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
        return E_NOTIMPL;
    }

    // Each entry gets its own AddRef because the caller owns the array and its references. With
    // one scheme, its count is 2 after this call and back to 1 once the caller releases it.
    HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
        UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) override {
        auto** list = static_cast<ICoreWebView2CustomSchemeRegistration**>(
            CoTaskMemAlloc(schemes_.size() * sizeof(void*)));
        if (!list) return E_OUTOFMEMORY;
        for (std::size_t i = 0; i < schemes_.size(); ++i) {
            schemes_[i]->AddRef();
            list[i] = schemes_[i];
        }
        *count = UINT32(schemes_.size());
        *registrations = list;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
        return E_NOTIMPL;
    }

  private:
    std::vector<ICoreWebView2CustomSchemeRegistration*> schemes_;
};

}  // namespace

Result<std::string> webview2_runtime_version() {
    const Loader& l = loader();
    if (!l.error.empty()) return err(l.error);
    LPWSTR version = nullptr;
    // A null folder asks for the installed runtime, not a copy at a given path.
    const HRESULT hr = l.version(nullptr, &version);
    // The string is taken before `hr` is checked, so any buffer the call set is handled on both
    // paths.
    std::string text = take_co_string(version);
    if (FAILED(hr)) return err(hresult_text(hr));
    // Success with an empty string means no runtime is found.
    if (text.empty()) return err("no WebView2 runtime is installed");
    return text;
}

Status create_environment(const std::filesystem::path& user_data,
                          std::function<void(Result<ICoreWebView2Environment*>)> done) {
    const Loader& l = loader();
    if (!l.error.empty()) return err(l.error);
    // Adopts the reference from `new`, so the local one is released when `options` leaves scope.
    auto options = ComPtr<ICoreWebView2EnvironmentOptions>::adopt(new Options());
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [done = std::move(done)](HRESULT hr, ICoreWebView2Environment* env) {
            // Success with a null environment becomes E_FAIL, so `done` always gets either an
            // environment or an error text.
            if (FAILED(hr) || !env) {
                done(err(hresult_text(FAILED(hr) ? hr : E_FAIL)));
            } else {
                // The argument is only borrowed for this call; `done` owns what it receives, so a
                // reference is added for it.
                env->AddRef();
                done(env);
            }
            // WebView2 always gets S_OK here; the real outcome travels through `done`.
            return S_OK;
        });
    // A failure reported at once comes back as this Status.
    const HRESULT hr = l.create(nullptr, user_data.c_str(), options.get(), handler.get());
    if (FAILED(hr)) return err(hresult_text(hr));
    return {};
}

}  // namespace kv::win
