// Downloads from the web views. WebKit would save any attachment of any frame, silently, under a
// name the page chose, and when a file of that name was there it deleted it and saved nothing.
// Here a download is saved only when the main window's top document asked for it by a user
// action (the shop's own exports), into the user's download folder under a clean name that no
// file has yet, and the user is told where it went. Everything else is refused before a byte is
// written.
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "platform/download_name.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/gtk.window.hpp"

namespace kv::gtk {

namespace {

constexpr std::size_t remembered_downloads = 16;

// What WebKit saves rather than shows: a response that says it is an attachment.
bool is_attachment(WebKitResponsePolicyDecision* decision) {
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    SoupMessageHeaders* headers =
        response ? webkit_uri_response_get_http_headers(response) : nullptr;
    if (!headers) return false;
    char* disposition = nullptr;
    if (!soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) return false;
    GCharPtr owned(disposition);
    return g_ascii_strcasecmp(disposition, "attachment") == 0;
}

// The user's download folder; never the home folder itself, where a dropped file would sit
// among the user's settings and autostart entries.
std::filesystem::path download_folder() {
    const std::filesystem::path home = g_get_home_dir();
    const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    std::filesystem::path dir = xdg && *xdg ? std::filesystem::path(xdg) : home / "Downloads";
    std::error_code ec;
    if (std::filesystem::equivalent(dir, home, ec)) dir = home / "Downloads";
    std::filesystem::create_directories(dir, ec);
    return dir;
}

// Creates an empty file under a free name in `dir`, and returns the name: the download then
// writes into a file that is its own, never over one that was there.
std::string reserve(const std::filesystem::path& dir, const std::string& name) {
    for (int n = 0; n < 1000; ++n) {
        const std::string candidate = n == 0 ? name : numbered_name(name, n);
        const auto path = dir / candidate;
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST) return "";
    }
    return "";
}

struct Job {
    GtkShell* shell = nullptr;
    std::string label;
    std::string name;  // as saved, once chosen
    std::filesystem::path path;
    bool failed = false;
};

}  // namespace

// WebKit's callbacks about one download, from its start to its end.
struct DownloadSignals {
    static void started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
        auto* shell = static_cast<GtkShell*>(data);
        WebKitWebView* view = webkit_download_get_web_view(download);
        const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
        GtkShell::Window* w = nullptr;
        for (auto& [label, window] : shell->windows_) {
            if (!window->destroyed && view && window->view == view) w = window.get();
        }
        bool expected = false;
        if (w && uri) {
            for (auto it = w->downloads.begin(); it != w->downloads.end(); ++it) {
                if (*it == uri) {
                    w->downloads.erase(it);
                    expected = true;
                    break;
                }
            }
        }
        if (!expected) {
            // Not one the policy let through (a page's own attempt, another window's).
            webkit_download_cancel(download);
            return;
        }
        auto* job = new Job{shell, w->label, "", {}, false};
        g_object_set_data_full(G_OBJECT(download), "kv-download", job,
                               [](gpointer p) { delete static_cast<Job*>(p); });
        g_signal_connect(download, "decide-destination", G_CALLBACK(destination), job);
        g_signal_connect(download, "failed", G_CALLBACK(failed), job);
        g_signal_connect(download, "finished", G_CALLBACK(finished), job);
    }

    static gboolean destination(WebKitDownload* download, const char* suggested, gpointer data) {
        auto* job = static_cast<Job*>(data);
        const auto dir = download_folder();
        job->name = reserve(dir, clean_download_name(suggested ? suggested : ""));
        if (job->name.empty()) {
            job->name = clean_download_name(suggested ? suggested : "");
            webkit_download_cancel(download);
            return TRUE;
        }
        job->path = dir / job->name;
        GCharPtr uri(g_filename_to_uri(job->path.c_str(), nullptr, nullptr));
        // The file is the empty one just made for this download.
        webkit_download_set_allow_overwrite(download, TRUE);
        webkit_download_set_destination(download, uri.get());
        return TRUE;
    }

    static void failed(WebKitDownload*, GError*, gpointer data) {
        auto* job = static_cast<Job*>(data);
        job->failed = true;
        // What was made for it goes; nothing else was ever touched.
        std::error_code ec;
        if (!job->path.empty()) std::filesystem::remove(job->path, ec);
    }

    // Comes last, after a failure too.
    static void finished(WebKitDownload*, gpointer data) {
        auto* job = static_cast<Job*>(data);
        auto& h = job->shell->handlers_;
        if (h.download_done && !job->name.empty()) {
            h.download_done(job->label, job->name, !job->failed);
        }
    }
};

void GtkShell::watch_downloads() {
    g_signal_connect(context_, "download-started", G_CALLBACK(DownloadSignals::started), this);
}

gboolean GtkShell::decide_download(Window& w, WebKitResponsePolicyDecision* decision) {
    if (!is_attachment(decision)) return FALSE;  // shown as usual
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(decision);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // Only the main frame's own document, where the top document went by a user action: an
    // iframe (of any site) or a navigation started by anything else saves nothing.
    const bool allowed = uri && w.navigation_hook &&
                         webkit_response_policy_decision_is_main_frame_main_resource(decision) &&
                         w.main_by_top && w.main_by_user && handlers_.download &&
                         handlers_.download(w.label, DownloadRequest{uri, w.committed, true});
    if (!allowed) {
        webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
        return TRUE;
    }
    w.downloads.push_back(uri);
    while (w.downloads.size() > remembered_downloads) w.downloads.pop_front();
    webkit_policy_decision_download(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
}

gboolean GtkShell::decide_link_download(Window& w, WebKitPolicyDecision* decision,
                                        const std::string& url, bool by_user) {
    const bool allowed = by_user && handlers_.download &&
                         handlers_.download(w.label, DownloadRequest{url, w.committed, by_user});
    if (!allowed) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    w.downloads.push_back(url);
    while (w.downloads.size() > remembered_downloads) w.downloads.pop_front();
    return FALSE;  // WebKit saves what the link points to
}

}  // namespace kv::gtk
