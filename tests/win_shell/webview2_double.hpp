// Stand-ins for the few WebView2 event arguments the shell's glue reads and writes, so the glue's
// decisions run without a WebView2 runtime (under Wine). Each records what the glue set.
#pragma once

#include <windows.h>

#include "WebView2.h"

#include <atomic>
#include <cwchar>
#include <string>

namespace kv::test {

inline LPWSTR co_string(const std::wstring& s) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
    std::wmemcpy(out, s.c_str(), s.size() + 1);
    return out;
}

inline std::wstring widen(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(std::size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

// Lives on the stack of a test: references are counted but never free it.
template <class I>
struct Stacked : I {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    std::atomic<ULONG> refs{1};
};

struct FakeNavigationStarting final : Stacked<ICoreWebView2NavigationStartingEventArgs> {
    std::string uri;
    bool redirected = false;
    bool user = false;
    UINT64 id = 1;
    bool unreadable = false;  // get_Uri fails
    BOOL cancel = FALSE;
    int cancel_calls = 0;

    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override {
        if (unreadable) return E_FAIL;
        *v = co_string(widen(uri));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
        *v = user;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* v) override {
        *v = redirected;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders** v) override {
        *v = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override {
        *v = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
        cancel = v;
        ++cancel_calls;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override {
        *v = id;
        return S_OK;
    }
};

struct FakeNewWindow final : Stacked<ICoreWebView2NewWindowRequestedEventArgs> {
    BOOL handled = FALSE;
    bool window_set = false;
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override {
        *v = co_string(L"https://elsewhere.example/");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override {
        window_set = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** v) override {
        *v = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
        handled = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override {
        *v = handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
        *v = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** v) override {
        *v = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures** v) override {
        *v = nullptr;
        return E_NOTIMPL;
    }
};

struct FakeWebMessage final : Stacked<ICoreWebView2WebMessageReceivedEventArgs> {
    std::string source;
    std::string text;
    bool as_json_only = false;  // the page posted an object, not a string

    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override {
        *v = co_string(widen(source));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* v) override {
        *v = co_string(L"{}");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* v) override {
        if (as_json_only) {
            *v = nullptr;
            return E_INVALIDARG;
        }
        *v = co_string(widen(text));
        return S_OK;
    }
};

}  // namespace kv::test
