// The web engine coming back by itself: a page that went down, a page stuck for good, a browser
// process that exited (every view of its environment is then closed for good), and a view whose
// making failed.
#include <algorithm>

#include "platform/win/webview2.loader.hpp"
#include "platform/win/webview2.recovery.hpp"
#include "platform/win/win.convert.hpp"
#include "platform/win/win.window.hpp"

namespace kv::win {

namespace {

void load_or_wait(WinShell::Window& w, const std::string& url, WinShell& shell,
                  void (WinShell::*navigate_now)(WinShell::Window&, const std::string&)) {
    if (w.ready()) {
        (shell.*navigate_now)(w, url);
    } else {
        w.waiting_url = url;
    }
}

}  // namespace

void WinShell::on_page_decision(Window& w, const PageDecision& d) {
    switch (d.action) {
        case PageAction::none:
            return;
        case PageAction::reload:
            if (w.hwnd) KillTimer(w.hwnd, first_page_timer);
            load_or_wait(w, w.start_url, *this, &WinShell::navigate_now);
            return;
        case PageAction::wait: {
            // Given up for now, yet never a blank window: it waits on its offline screen (whose
            // Try again works at once) and tries its first page again later.
            const bool on_crash_page = !w.crash_url.empty() && w.frame.committed == w.crash_url;
            if (!w.crash_url.empty() && !on_crash_page) {
                load_or_wait(w, w.crash_url, *this, &WinShell::navigate_now);
            }
            if (w.hwnd) {
                SetTimer(w.hwnd, first_page_timer, UINT(d.wait.count() * 1000), nullptr);
            }
            return;
        }
        case PageAction::recreate:
            // Not from inside the dead view's own event.
            post_ui([this] { recreate_web_views(); });
            return;
    }
}

void WinShell::retry_first_page(Window& w) {
    // Only while it still waits: the window may have moved on meanwhile (Try again on the
    // offline screen, say).
    const bool waiting = w.frame.committed.empty() || w.frame.committed == w.crash_url;
    if (!waiting || w.start_url.empty()) return;
    load_or_wait(w, w.start_url, *this, &WinShell::navigate_now);
}

void WinShell::recreate_web_views() {
    // Every view reports the same browser process: one new environment is enough.
    if (exiting_ || !options_.web_views || engine_restarting_) return;
    for (auto& [label, w] : windows_) {
        if (w->destroyed) continue;
        if (w->hwnd) KillTimer(w->hwnd, first_page_timer);
        if (w->controller) w->controller->Close();
        w->controller.reset();
        w->view.reset();
        w->scripts_ready = false;
        // Late callbacks of the old view find nothing; answers meant for its page go nowhere.
        w->serial = ++next_serial_;
        ++w->document;
        // Every window starts over on its first page: the main window as at start, the ticket
        // window with a page as fresh as a new window's.
        w->waiting_url = w->start_url;
        w->frame.committed.clear();
        w->frame.app_loads.clear();
        w->recovery = PageRecovery{};
        w->view_attempts = 0;
    }
    if (environment_) {
        environment_->Release();
        environment_ = nullptr;
    }
    restart_environment();
}

void WinShell::restart_environment() {
    if (engine_restarting_ || exiting_) return;
    engine_restarting_ = true;
    auto retry_later = [this] {
        ++engine_attempts_;
        // 1 s, 2 s, 4 s ... a minute at most: the runtime may be being updated.
        const int shift = std::min(engine_attempts_ - 1, 6);
        SetTimer(message_hwnd_, engine_timer, UINT(std::min(1000 << shift, 60000)), nullptr);
    };
    auto started = create_environment(
        options_.data_dir / "WebView2", [this, retry_later](Result<ICoreWebView2Environment*> env) {
            engine_restarting_ = false;
            if (!env) {
                OutputDebugStringW(wide("WebView2 did not start again: " + env.error()).c_str());
                if (!exiting_) retry_later();
                return;
            }
            if (exiting_) {
                (*env)->Release();
                return;
            }
            if (environment_) environment_->Release();
            environment_ = *env;
            engine_attempts_ = 0;
            for (auto& [label, w] : windows_) {
                if (w->destroyed || w->controller) continue;
                // A making still under way from the old environment is not this window's any
                // more: only the new one is.
                w->serial = ++next_serial_;
                attach_web_view(*w);
            }
        });
    if (!started) {
        engine_restarting_ = false;
        OutputDebugStringW(wide("WebView2 did not start again: " + started.error()).c_str());
        retry_later();
    }
}

void WinShell::view_failed(Window& w, HRESULT hr) {
    OutputDebugStringW(
        wide("the web view of window \"" + w.label + "\" cannot be made: " + hresult_text(hr))
            .c_str());
    ++w.view_attempts;
    const auto delay = view_retry_delay(hr, w.view_attempts);
    if (delay.count() == 0) return;  // it stays blank; the next start tries again
    // As WebView2 advises: again, from a new environment.
    SetTimer(message_hwnd_, engine_timer, UINT(delay.count()), nullptr);
}

void WinShell::on_engine_timer() {
    KillTimer(message_hwnd_, engine_timer);
    restart_environment();
}

}  // namespace kv::win
