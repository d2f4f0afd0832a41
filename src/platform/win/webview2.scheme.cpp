/*
 * Serves the program's embedded ui/ files to WebView2 under the local origin. serve_local reads
 * the request's address. local_page cuts off the origin, query and fragment, checks the name and
 * finds the bytes among the RCDATA resources through embedded_file. local_response then supplies
 * the body, MIME type and headers, and the headers are joined for WebView2. An address that finds
 * nothing gets a plain-text 404 answer.
 */
#include "platform/win/webview2.scheme.hpp"

#include <shlwapi.h>

#include <utility>

#include "base/config.hpp"
#include "platform/local_page.hpp"
#include "platform/win/webview2.bridge.hpp"
#include "platform/win/win.com.hpp"
#include "platform/win/win.convert.hpp"

namespace kv::win {

namespace {

// A file name of ui/: lower-case letters, digits, ".", "-", "_", and no "..". Resource names
// compare without regard to case: "INDEX.HTML" must not reach the lookup and find index.html.
bool plain_name(std::string_view name) {
    // A leading dot and any ".." are refused; "/" is not in the allowed set, so no name reaches a
    // sub-folder.
    if (name.empty() || name.find("..") != std::string_view::npos || name.front() == '.') {
        return false;
    }
    for (char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string_view> embedded_file(std::string_view name) {
    const std::wstring id = wide(name);
    // The resource is looked up by name in the program's own module (null handle), with type
    // RCDATA.
    HRSRC found = FindResourceW(nullptr, id.c_str(), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
    if (!found) return std::nullopt;
    HGLOBAL loaded = LoadResource(nullptr, found);
    const DWORD size = SizeofResource(nullptr, found);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data) return std::nullopt;
    // The view points into the module's loaded resource rather than a copy, so there is nothing to
    // free.
    return std::string_view(static_cast<const char*>(data), size);
}

Result<LocalPage> local_page(std::string_view url) {
    if (!is_local_address(url)) return err("not a local page");
    // With the origin cut off, an address ending in "/app.js?v=2#top" leaves "/app.js?v=2#top",
    // and the next step trims it to "/app.js".
    std::string_view path = url.substr(config::local_origin.size());
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) {
        path = path.substr(0, cut);
    }
    // The bare origin with a slash serves index.html.
    if (path == "/") path = "/index.html";
    const std::string_view name = path.substr(1);
    if (!plain_name(name)) return err("not found");
    auto bytes = embedded_file("ui/" + std::string(name));
    if (!bytes) return err("not found");

    LocalResponse served = local_response(name, *bytes);
    LocalPage page;
    page.mime = std::move(served.mime);
    page.body = std::move(served.body);
    // Headers become "Name: value" lines joined by CRLF with no trailing separator, the form
    // CreateWebResourceResponse takes.
    for (const auto& [header, value] : served.headers) {
        if (!page.headers.empty()) page.headers += "\r\n";
        page.headers += header + ": " + value;
    }
    return page;
}

HRESULT serve_local(ICoreWebView2Environment* env,
                    ICoreWebView2WebResourceRequestedEventArgs* args) {
    if (!env || !args) return E_POINTER;
    ComPtr<ICoreWebView2WebResourceRequest> request;
    HRESULT hr = args->get_Request(request.out());
    if (FAILED(hr) || !request) return hr;
    LPWSTR uri = nullptr;
    if (FAILED(hr = request->get_Uri(&uri))) return hr;
    const std::string url = take_co_string(uri);
    // Only the local origin is served; any other address of the scheme has no host to serve it.
    auto page = local_page(url);

    ComPtr<IStream> stream;
    // These defaults describe the 404 answer; a page that is found overwrites all of them.
    int status = 404;
    const char* reason = "Not Found";
    std::string headers = "Content-Type: text/plain; charset=utf-8";
    if (page) {
        // SHCreateMemStream copies the bytes, so the stream does not depend on page once this
        // function returns.
        stream = ComPtr<IStream>::adopt(SHCreateMemStream(
            reinterpret_cast<const BYTE*>(page->body.data()), UINT(page->body.size())));
        if (!stream) return E_OUTOFMEMORY;
        status = 200;
        reason = "OK";
        headers = page->headers;
    }
    ComPtr<ICoreWebView2WebResourceResponse> response;
    // For the 404 the stream is null, giving a response with no body.
    hr = env->CreateWebResourceResponse(stream.get(), status, wide(reason).c_str(),
                                        wide(headers).c_str(), response.out());
    if (FAILED(hr)) return hr;
    return args->put_Response(response.get());
}

}  // namespace kv::win
