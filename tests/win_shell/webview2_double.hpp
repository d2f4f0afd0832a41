// Stand-ins for the few WebView2 event arguments the shell's glue reads and writes, so the glue's
// decisions run without a WebView2 runtime (under Wine). Each records what the glue set.
#pragma once

#include <windows.h>

#include "WebView2.h"

#include <atomic>
#include <cwchar>
#include <string>
#include <vector>

namespace kv::test {

inline LPWSTR co_string(const std::wstring& s) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
    std::wmemcpy(out, s.c_str(), s.size() + 1);
    return out;
}

// Converts UTF-8 to UTF-16 in two passes: the first call only measures, the second fills a buffer
// of that size. For "abc", n is 3 and the result is L"abc". An empty input gives n of 0 and an
// empty result, and so does input the conversion rejects.
inline std::wstring widen(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(std::size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

// Lives on the stack of a test: references are counted but never free it.
template <class I>
struct Stacked : I {
    // Every query is refused, so the glue must work only through the interface pointer it was
    // handed; anything that asks for another interface, such as a newer version of the arguments,
    // sees E_NOINTERFACE.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // AddRef and Release only count and never delete. `refs` starts at 1 for the test's own hold,
    // so once the glue has released every reference it took, `refs` is back to 1.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    std::atomic<ULONG> refs{1};
};

// Navigation-starting arguments built from plain fields. `cancel_calls` counts each put_Cancel, so
// a test can tell a glue that explicitly allowed the navigation (put FALSE) from one that never
// touched Cancel.
struct FakeNavigationStarting final : Stacked<ICoreWebView2NavigationStartingEventArgs> {
    std::string uri;
    bool redirected = false;
    bool user = false;
    UINT64 id = 1;
    bool unreadable = false;  // get_Uri fails
    BOOL cancel = FALSE;
    int cancel_calls = 0;

    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override {
        // Fails before writing `*v`, so the glue's out pointer keeps whatever it held and must not
        // be read or freed.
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
    // No headers are offered; the glue must cope with E_NOTIMPL and a null object.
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

// New-window arguments whose address is always the same outside page. `window_set` records whether
// the glue supplied a view, and `handled` records what it put for Handled.
struct FakeNewWindow final : Stacked<ICoreWebView2NewWindowRequestedEventArgs> {
    BOOL handled = FALSE;
    bool window_set = false;
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override {
        *v = co_string(L"https://elsewhere.example/");
        return S_OK;
    }
    // The view itself is ignored; only the fact that one was given is kept.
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

// A web message whose string form can be withheld. With `as_json_only` set,
// TryGetWebMessageAsString fails with E_INVALIDARG and a null string, as for a posted object. The
// JSON form is always "{}", whatever `text` holds.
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

// A response as the environment makes it: what the glue handed over, read back.
struct FakeResponse final : Stacked<ICoreWebView2WebResourceResponse> {
    // Each accessor answers E_NOTIMPL. What the glue handed over is kept by FakeEnvironment; this
    // object only stands for the response the environment returns.
    HRESULT STDMETHODCALLTYPE get_Content(IStream** v) override {
        *v = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** v) override {
        *v = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* v) override {
        *v = 0;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE put_StatusCode(int) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* v) override {
        *v = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR) override { return E_NOTIMPL; }
};

// Records the last response the glue asked for: status, header text, body, and whether a stream
// was given at all.
struct FakeEnvironment final : Stacked<ICoreWebView2Environment> {
    int status = 0;
    std::wstring headers;
    std::string body;
    bool had_content = false;
    FakeResponse response;

    // Makes no views, so any glue path that needs a controller fails here.
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE
    CreateWebResourceResponse(IStream* content, int status_code, LPCWSTR, LPCWSTR header_text,
                              ICoreWebView2WebResourceResponse** out) override {
        // Each call replaces what the previous one recorded, because `body` is cleared and the
        // other fields are overwritten.
        status = status_code;
        headers = header_text ? header_text : L"";
        had_content = content != nullptr;
        body.clear();
        if (content) {
            char chunk[4096];
            ULONG got = 0;
            // Reads until Read fails or returns no bytes. A 10000-byte stream arrives as 4096,
            // 4096, then 1808, and the next read gives 0. The stream is left at its end.
            while (SUCCEEDED(content->Read(chunk, sizeof chunk, &got)) && got > 0) {
                body.append(chunk, got);
            }
        }
        *out = &response;
        response.AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* v) override {
        *v = co_string(L"0.0");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(
        ICoreWebView2NewBrowserVersionAvailableEventHandler*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
};

// A request whose method is always GET, with no body: get_Content succeeds with a null stream.
// Setters answer E_NOTIMPL.
struct FakeRequest final : Stacked<ICoreWebView2WebResourceRequest> {
    std::string uri;
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override {
        *v = co_string(widen(uri));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* v) override {
        *v = co_string(L"GET");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Content(IStream** v) override {
        *v = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** v) override {
        *v = nullptr;
        return E_NOTIMPL;
    }
};

struct FakeResourceRequested final : Stacked<ICoreWebView2WebResourceRequestedEventArgs> {
    FakeRequest request;
    ICoreWebView2WebResourceResponse* response = nullptr;

    // Raises the count before handing the request out, as a COM getter must, so the glue's Release
    // brings it back.
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** v) override {
        request.AddRef();
        *v = &request;
        return S_OK;
    }
    // Hands back the stored pointer without AddRef, and put_Response stores it without one. The
    // response must therefore outlive these arguments, as the member response of FakeEnvironment
    // does.
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** v) override {
        *v = response;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* v) override {
        response = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** v) override {
        *v = nullptr;
        return E_NOTIMPL;
    }
    // Every request reports itself as a document.
    HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* v) override {
        *v = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
        return S_OK;
    }
};

// WebView2's report that a process of a view failed. `unreadable`: the kind cannot be read.
struct FakeProcessFailed final : Stacked<ICoreWebView2ProcessFailedEventArgs> {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
    bool unreadable = false;
    // The kind must be given; the default kind in the member initializer is always replaced by the
    // constructor.
    explicit FakeProcessFailed(COREWEBVIEW2_PROCESS_FAILED_KIND k) : kind(k) {}
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* v) override {
        // When `unreadable` is set the call fails with `*v` left as it was, so the glue has to
        // handle a failure whose kind it does not know.
        if (unreadable) return E_FAIL;
        *v = kind;
        return S_OK;
    }
};

// A download as WebView2 hands it over: its address, and the StateChanged handler the glue adds,
// which a test calls as WebView2 would when the download ends.
struct FakeDownloadOperation final : Stacked<ICoreWebView2DownloadOperation> {
    // Holds at most one StateChanged handler with a counted reference. Adding another releases the
    // one before, and destruction releases the last.
    std::string uri;
    COREWEBVIEW2_DOWNLOAD_STATE state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
    ICoreWebView2StateChangedEventHandler* changed = nullptr;

    ~FakeDownloadOperation() {
        if (changed) changed->Release();
    }
    // WebView2 reports the download's new state.
    void end(COREWEBVIEW2_DOWNLOAD_STATE s) {
        // The state is set before the handler runs, so a handler that calls get_State sees the new
        // state.
        state = s;
        if (changed) changed->Invoke(this, nullptr);
    }

    HRESULT STDMETHODCALLTYPE add_StateChanged(ICoreWebView2StateChangedEventHandler* h,
                                               EventRegistrationToken* token) override {
        if (changed) changed->Release();
        changed = h;
        h->AddRef();
        // Every registration gets the same token. remove_StateChanged ignores it and keeps the
        // handler, so the handler lives on until it is replaced or the operation is destroyed.
        token->value = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_StateChanged(EventRegistrationToken) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE add_BytesReceivedChanged(
        ICoreWebView2BytesReceivedChangedEventHandler*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_BytesReceivedChanged(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_EstimatedEndTimeChanged(
        ICoreWebView2EstimatedEndTimeChangedEventHandler*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_EstimatedEndTimeChanged(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override {
        *v = co_string(widen(uri));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ContentDisposition(LPWSTR* v) override {
        *v = co_string(L"attachment");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_MimeType(LPWSTR* v) override {
        *v = co_string(L"text/csv");
        return S_OK;
    }
    // Reports -1 as the total and 0 received, whatever `state` holds.
    HRESULT STDMETHODCALLTYPE get_TotalBytesToReceive(INT64* v) override {
        *v = -1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BytesReceived(INT64* v) override {
        *v = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_EstimatedEndTime(LPWSTR* v) override {
        *v = co_string(L"");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* v) override {
        *v = co_string(L"");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_DOWNLOAD_STATE* v) override {
        *v = state;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    get_InterruptReason(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON* v) override {
        *v = state == COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED
                 ? COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED
                 : COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Cancel() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Pause() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Resume() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_CanResume(BOOL* v) override {
        *v = FALSE;
        return S_OK;
    }
};

// DownloadStarting's arguments: `suggested` is the path WebView2 would save to.
struct FakeDownloadStarting final : Stacked<ICoreWebView2DownloadStartingEventArgs> {
    // The operation is a member, so it lives as long as these arguments and the handler it holds
    // is released with them.
    FakeDownloadOperation operation;
    std::wstring suggested = L"C:\\Users\\user\\Downloads\\export.csv";
    BOOL cancel = FALSE;
    BOOL handled = FALSE;
    std::wstring result;  // what the glue set as the file's path
    bool result_set = false;

    HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** v) override {
        operation.AddRef();
        *v = &operation;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override {
        *v = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
        cancel = v;
        return S_OK;
    }
    // Answers the suggested path until the glue puts one. After that it answers the glue's path,
    // even an empty one.
    HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* v) override {
        *v = co_string(result_set ? result : suggested);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR v) override {
        // A null path is stored as empty, and `result_set` still records that a path was put.
        result = v ? v : L"";
        result_set = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override {
        *v = handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
        handled = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** v) override {
        *v = nullptr;
        return E_NOTIMPL;
    }
};

// The profile's clearing, recorded: the kinds asked for, answered at once with `answer`.
struct FakeProfile final : Stacked<ICoreWebView2Profile2> {
    // Each ClearBrowsingData call records its kinds and runs the completion handler with `answer`
    // before returning, so the glue's completion code runs inside the call itself.
    std::vector<COREWEBVIEW2_BROWSING_DATA_KINDS> cleared;
    HRESULT answer = S_OK;
    int all_calls = 0;  // ClearBrowsingDataAll and the time-range form, never wanted

    HRESULT STDMETHODCALLTYPE
    ClearBrowsingData(COREWEBVIEW2_BROWSING_DATA_KINDS kinds,
                      ICoreWebView2ClearBrowsingDataCompletedHandler* handler) override {
        cleared.push_back(kinds);
        handler->Invoke(answer);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    ClearBrowsingDataInTimeRange(COREWEBVIEW2_BROWSING_DATA_KINDS, double, double,
                                 ICoreWebView2ClearBrowsingDataCompletedHandler*) override {
        // The time-range form and ClearBrowsingDataAll only count into `all_calls` and fail, so a
        // test sees whether the glue used either of them.
        ++all_calls;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE
    ClearBrowsingDataAll(ICoreWebView2ClearBrowsingDataCompletedHandler*) override {
        ++all_calls;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_ProfileName(LPWSTR* v) override {
        *v = co_string(L"default");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsInPrivateModeEnabled(BOOL* v) override {
        *v = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ProfilePath(LPWSTR* v) override {
        *v = co_string(L"");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_DefaultDownloadFolderPath(LPWSTR* v) override {
        *v = co_string(L"");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_DefaultDownloadFolderPath(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE
    get_PreferredColorScheme(COREWEBVIEW2_PREFERRED_COLOR_SCHEME* v) override {
        *v = COREWEBVIEW2_PREFERRED_COLOR_SCHEME_AUTO;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    put_PreferredColorScheme(COREWEBVIEW2_PREFERRED_COLOR_SCHEME) override {
        return E_NOTIMPL;
    }
};

}  // namespace kv::test
