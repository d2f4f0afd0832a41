#include "platform/win/webview2.scheme.hpp"

#include <shlwapi.h>

#include <random>

#include "base/config.hpp"
#include "platform/win/webview2.bridge.hpp"
#include "platform/win/win.com.hpp"
#include "platform/win/win.convert.hpp"

namespace kv::win {

namespace {

// The placeholder a page puts on its style element; each load gets a fresh nonce in its place.
constexpr std::string_view style_nonce_placeholder = "__KV_STYLE_NONCE__";

std::string_view mime_type(std::string_view path) {
    auto ends = [&](std::string_view ext) {
        return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
    };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".json")) return "application/json";
    if (ends(".ico")) return "image/x-icon";
    return "application/octet-stream";
}

std::string make_nonce() {
    static thread_local std::random_device rd;
    std::uniform_int_distribution<int> dist(0, 61);
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string n(22, ' ');
    for (auto& c : n) c = alphabet[dist(rd)];
    return n;
}

// A file name of ui/: lower-case letters, digits, ".", "-", "_", and no "..". Resource names
// compare without regard to case: "INDEX.HTML" must not reach the lookup and find index.html.
bool plain_name(std::string_view name) {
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
    HRSRC found = FindResourceW(nullptr, id.c_str(), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
    if (!found) return std::nullopt;
    HGLOBAL loaded = LoadResource(nullptr, found);
    const DWORD size = SizeofResource(nullptr, found);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data) return std::nullopt;
    return std::string_view(static_cast<const char*>(data), size);
}

std::string local_content_policy(std::string_view style_nonce) {
    // Pages talk to native code through web messages, not over the network: they may connect
    // nowhere.
    std::string style = "style-src 'self' 'unsafe-inline'";
    if (!style_nonce.empty()) style += " 'nonce-" + std::string(style_nonce) + "'";
    return "default-src 'self'; img-src 'self' data:; " + style +
           "; font-src 'self' data:; script-src 'self'; connect-src 'none'";
}

Result<LocalPage> local_page(std::string_view url) {
    if (!is_local_address(url)) return err("not a local page");
    std::string_view path = url.substr(config::local_origin.size());
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) {
        path = path.substr(0, cut);
    }
    if (path == "/") path = "/index.html";
    const std::string_view name = path.substr(1);
    if (!plain_name(name)) return err("not found");
    auto bytes = embedded_file("ui/" + std::string(name));
    if (!bytes) return err("not found");

    LocalPage page;
    page.mime = std::string(mime_type(name));
    page.body = std::string(*bytes);
    std::string nonce;
    if (page.mime == "text/html" && page.body.find(style_nonce_placeholder) != std::string::npos) {
        nonce = make_nonce();
        for (auto at = page.body.find(style_nonce_placeholder); at != std::string::npos;
             at = page.body.find(style_nonce_placeholder, at + nonce.size())) {
            page.body.replace(at, style_nonce_placeholder.size(), nonce);
        }
    }
    std::string type = page.mime;
    if (type.starts_with("text/") || type == "application/json") type += "; charset=utf-8";
    page.headers = "Content-Type: " + type +
                   "\r\nContent-Security-Policy: " + local_content_policy(nonce) +
                   "\r\nX-Content-Type-Options: nosniff";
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
    int status = 404;
    const char* reason = "Not Found";
    std::string headers = "Content-Type: text/plain; charset=utf-8";
    if (page) {
        stream = ComPtr<IStream>::adopt(SHCreateMemStream(
            reinterpret_cast<const BYTE*>(page->body.data()), UINT(page->body.size())));
        if (!stream) return E_OUTOFMEMORY;
        status = 200;
        reason = "OK";
        headers = page->headers;
    }
    ComPtr<ICoreWebView2WebResourceResponse> response;
    hr = env->CreateWebResourceResponse(stream.get(), status, wide(reason).c_str(),
                                        wide(headers).c_str(), response.out());
    if (FAILED(hr)) return hr;
    return args->put_Response(response.get());
}

}  // namespace kv::win
