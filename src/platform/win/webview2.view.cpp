// The WebView2 view of a window: made once its window exists, then wired to the shell (local
// pages, page scripts, bridge, navigation decisions and announcements, downloads, crashed pages).
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/config.hpp"
#include "platform/nav_announce.hpp"
#include "platform/win/webview2.bridge.hpp"
#include "platform/win/webview2.data.hpp"
#include "platform/win/webview2.download.hpp"
#include "platform/win/webview2.navigation.hpp"
#include "platform/win/webview2.recovery.hpp"
#include "platform/win/webview2.scheme.hpp"
#include "platform/win/win.convert.hpp"
#include "platform/win/win.window.hpp"

namespace kv::win {

namespace {

// The page script is meant for the top document; WebView2 runs document-start scripts in
// iframes too.
std::string top_document_only(const std::string& script) {
    // In an iframe the condition is false and the whole page script is skipped.
    return "if (window === window.top) {\n" + script + "\n}";
}

// Adds the scripts, then runs `then` once WebView2 has taken them all: a script added later than
// a navigation starts may miss that document (the first page would have no bridge).
void add_scripts(ICoreWebView2* view, const std::vector<std::string>& scripts,
                 std::function<void()> then) {
    // Each script counts `left` down once, from its completion handler or, when the add call
    // fails, at once. The last count runs `then` and clears it with exchange, so it runs only
    // once.
    auto left = std::make_shared<std::size_t>(scripts.size());
    auto done = std::make_shared<std::function<void()>>(std::move(then));
    auto one_done = [left, done] {
        if (--*left == 0 && *done) std::exchange(*done, nullptr)();
    };
    // With no scripts no handler would ever count down, so `then` runs here directly.
    if (scripts.empty()) return (*done)();
    for (const std::string& script : scripts) {
        auto handler =
            make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                [one_done](HRESULT, LPCWSTR) {
                    one_done();
                    return S_OK;
                });
        if (FAILED(
                view->AddScriptToExecuteOnDocumentCreated(wide(script).c_str(), handler.get()))) {
            one_done();
        }
    }
}

// The window record and view a handler was made for, as long as they are there: a window made
// anew under the same label, or a view made anew, is not theirs.
template <class F>
auto for_window(WinShell* shell, std::string label, std::uint64_t serial, F fn) {
    // The handler keeps the label and serial rather than a Window pointer and looks the window up
    // on each event. An event for a window that is gone, or one without a view, returns S_OK and
    // does nothing.
    return [shell, label = std::move(label), serial, fn = std::move(fn)](auto... args) -> HRESULT {
        WinShell::Window* w = shell->find(label, serial);
        if (!w || !w->view) return S_OK;
        return fn(*w, args...);
    };
}

// The announcing script's channel: the top document's web messages, the only ones the view's
// WebMessageReceived hears (an iframe's go to its own frame object, which nobody listens to).
constexpr const char* announce_channel = R"JS((() => {
  const wv = window.chrome && window.chrome.webview;
  return wv ? wv.postMessage.bind(wv) : null;
})())JS";

}  // namespace

void WinShell::attach_web_view(Window& window) {
    WinShell* shell = this;
    ICoreWebView2Environment* env = environment_;
    auto created = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [shell, env, label = window.label, serial = window.serial](
            HRESULT hr, ICoreWebView2Controller* controller) {
            // The controller comes later, so the window is looked up again by label and serial: it
            // may have been closed or made anew meanwhile.
            Window* w = shell->find(label, serial);
            if (!w) {
                // Made for a window, or an engine, that is gone meanwhile.
                if (SUCCEEDED(hr) && controller) controller->Close();
                return S_OK;
            }
            if (FAILED(hr) || !controller) {
                // A success code with a null controller still counts as a failure and is reported
                // as E_POINTER.
                shell->view_failed(*w, FAILED(hr) ? hr : E_POINTER);
                return S_OK;
            }
            // The controller is stored on the window before the view is read, so the failure path
            // below can close it and clear both.
            w->controller = ComPtr<ICoreWebView2Controller>::share(controller);
            if (FAILED(controller->get_CoreWebView2(w->view.out())) || !w->view) {
                w->controller->Close();
                w->controller.reset();
                w->view.reset();
                shell->view_failed(*w, E_NOINTERFACE);
                return S_OK;
            }
            // A view made successfully resets the count of failed attempts in a row.
            w->view_attempts = 0;
            ICoreWebView2* view = w->view.get();
            EventRegistrationToken token{};

            ComPtr<ICoreWebView2Settings> settings;
            if (SUCCEEDED(view->get_Settings(settings.out())) && settings) {
                // Host objects and the status bar stay off; dev tools are on only in builds that
                // are not release builds.
                settings->put_AreHostObjectsAllowed(FALSE);
                settings->put_IsStatusBarEnabled(FALSE);
                settings->put_AreDevToolsEnabled(config::is_release ? FALSE : TRUE);
            }

            // The bridge and the navigation announcer go to every document. The window's own page
            // script, when it has one, is wrapped so that it runs only in the top document.
            std::vector<std::string> scripts{bridge_page_script(),
                                             navigation_announcer_script(announce_channel)};
            if (!w->page_script.empty()) scripts.push_back(top_document_only(w->page_script));

            // Every address of the local scheme, from any resource context, is routed to
            // WebResourceRequested and answered by serve_local with the environment captured here.
            const std::wstring local_filter = wide(config::local_scheme) + L"://*";
            view->AddWebResourceRequestedFilter(local_filter.c_str(),
                                                COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
            view->add_WebResourceRequested(
                make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
                    IID_ICoreWebView2WebResourceRequestedEventHandler,
                    for_window(shell, label, serial,
                               [env](Window&, ICoreWebView2*,
                                     ICoreWebView2WebResourceRequestedEventArgs* args) {
                                   return serve_local(env, args);
                               }))
                    .get(),
                &token);

            view->add_NavigationStarting(
                make_handler<ICoreWebView2NavigationStartingEventHandler>(
                    IID_ICoreWebView2NavigationStartingEventHandler,
                    for_window(shell, label, serial,
                               [shell](Window& w, ICoreWebView2*,
                                       ICoreWebView2NavigationStartingEventArgs* args) {
                                   // The origin of every main navigation is recorded with the
                                   // shell before the navigation is decided.
                                   shell->note_origin_of(args);
                                   // The decision takes the window's frame record and the shell's
                                   // handlers, read at the moment of the event.
                                   return main_navigation_starting(w.frame, shell->handlers(),
                                                                   args);
                               }))
                    .get(),
                &token);
            // Frame navigations need no window: their origin is noted as well, and
            // frame_navigation_starting decides from the event alone.
            view->add_FrameNavigationStarting(
                make_handler<ICoreWebView2NavigationStartingEventHandler>(
                    IID_ICoreWebView2NavigationStartingEventHandler,
                    [shell](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                        shell->note_origin_of(args);
                        return frame_navigation_starting(args);
                    })
                    .get(),
                &token);
            // New-window requests likewise go to new_window_requested with no window state.
            view->add_NewWindowRequested(
                make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
                    IID_ICoreWebView2NewWindowRequestedEventHandler,
                    [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                        return new_window_requested(args);
                    })
                    .get(),
                &token);
            view->add_NavigationCompleted(
                make_handler<ICoreWebView2NavigationCompletedEventHandler>(
                    IID_ICoreWebView2NavigationCompletedEventHandler,
                    for_window(shell, label, serial,
                               [](Window& w, ICoreWebView2*,
                                  ICoreWebView2NavigationCompletedEventArgs* args) {
                                   // The finished navigation's id is dropped from the frame's
                                   // record whether it succeeded or not. An id that cannot be read
                                   // is left in the record.
                                   UINT64 id = 0;
                                   if (SUCCEEDED(args->get_NavigationId(&id))) {
                                       forget_navigation(w.frame, id);
                                   }
                                   return S_OK;
                               }))
                    .get(),
                &token);
            view->add_ContentLoading(
                make_handler<ICoreWebView2ContentLoadingEventHandler>(
                    IID_ICoreWebView2ContentLoadingEventHandler,
                    for_window(shell, label, serial,
                               [](Window& w, ICoreWebView2* sender,
                                  ICoreWebView2ContentLoadingEventArgs*) {
                                   // A new document: answers meant for the one before it are
                                   // not delivered to this one.
                                   ++w.document;
                                   // If the source cannot be read, the new document is announced
                                   // with an empty address.
                                   LPWSTR source = nullptr;
                                   new_document(w.frame, SUCCEEDED(sender->get_Source(&source))
                                                             ? take_co_string(source)
                                                             : std::string());
                                   return S_OK;
                               }))
                    .get(),
                &token);
            view->add_SourceChanged(
                make_handler<ICoreWebView2SourceChangedEventHandler>(
                    IID_ICoreWebView2SourceChangedEventHandler,
                    for_window(
                        shell, label, serial,
                        [](Window& w, ICoreWebView2* sender, ICoreWebView2SourceChangedEventArgs*) {
                            // The committed address follows the source; a failed read leaves the
                            // previous value in place.
                            LPWSTR source = nullptr;
                            if (SUCCEEDED(sender->get_Source(&source))) {
                                w.frame.committed = take_co_string(source);
                            }
                            return S_OK;
                        }))
                    .get(),
                &token);

            view->add_WebMessageReceived(
                make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
                    IID_ICoreWebView2WebMessageReceivedEventHandler,
                    for_window(shell, label, serial,
                               [shell](Window& w, ICoreWebView2*,
                                       ICoreWebView2WebMessageReceivedEventArgs* args) {
                                   // Messages go through the shell, which tells announcer messages
                                   // apart from bridge calls.
                                   shell->on_web_message(w, args);
                                   return S_OK;
                               }))
                    .get(),
                &token);

            // DownloadStarting needs ICoreWebView2_4; when the view does not offer it, no download
            // handler is added.
            if (auto v4 = w->view.query<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
                v4->add_DownloadStarting(
                    make_handler<ICoreWebView2DownloadStartingEventHandler>(
                        IID_ICoreWebView2DownloadStartingEventHandler,
                        for_window(shell, label, serial,
                                   [shell](Window& w, ICoreWebView2*,
                                           ICoreWebView2DownloadStartingEventArgs* args) {
                                       return shell->on_download(w, args);
                                   }))
                        .get(),
                    &token);
            }

            view->add_ProcessFailed(
                make_handler<ICoreWebView2ProcessFailedEventHandler>(
                    IID_ICoreWebView2ProcessFailedEventHandler,
                    for_window(shell, label, serial,
                               [shell](Window& w, ICoreWebView2*,
                                       ICoreWebView2ProcessFailedEventArgs* args) {
                                   // The decision is made with the current time and carried out by
                                   // on_page_decision.
                                   shell->on_process_failed(w, args);
                                   return S_OK;
                               }))
                    .get(),
                &token);

            // Always "visible" to WebView2, also while its window is hidden or never shown: a
            // hidden view is throttled, and the ticket window and a main window in the tray
            // must print at full speed.
            controller->put_IsVisible(TRUE);
            // An offscreen window's size is in 96-DPI units scaled to the window's DPI, so 800×600
            // at 144 DPI gives 1200×900. When GetDpiForWindow returns 0, 96 is used. A window on
            // screen takes its client rectangle.
            RECT bounds{};
            if (w->offscreen) {
                const UINT dpi = GetDpiForWindow(w->hwnd) ? GetDpiForWindow(w->hwnd) : 96;
                bounds =
                    RECT{0, 0, MulDiv(w->width, int(dpi), 96), MulDiv(w->height, int(dpi), 96)};
            } else {
                GetClientRect(w->hwnd, &bounds);
            }
            controller->put_Bounds(bounds);

            // The first page only once its scripts are in place.
            add_scripts(view, scripts, [shell, label, serial] {
                // The window may be gone by the time every script is in. A navigation asked for
                // before then was kept in waiting_url.
                Window* ready = shell->find(label, serial);
                if (!ready || !ready->view) return;
                ready->scripts_ready = true;
                if (ready->waiting_url) {
                    // waiting_url is emptied before navigate_now runs, so the kept address is used
                    // only once.
                    const std::string url = std::move(*ready->waiting_url);
                    ready->waiting_url.reset();
                    shell->navigate_now(*ready, url);
                }
            });
            return S_OK;
        });
    // The controller arrives later in `created`; a failure returned by the call itself is reported
    // here.
    const HRESULT hr = env->CreateCoreWebView2Controller(window.hwnd, created.get());
    if (FAILED(hr)) view_failed(window, hr);
}

void WinShell::note_origin_of(ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR uri = nullptr;
    // A navigation whose address cannot be read notes no origin.
    if (args && SUCCEEDED(args->get_Uri(&uri))) origins_.note(take_co_string(uri));
}

void WinShell::on_web_message(Window& w, ICoreWebView2WebMessageReceivedEventArgs* args) {
    if (!args) return;
    LPWSTR text = nullptr;
    // A string message is first offered to the announcer. One it claims ends here, after
    // navigating the view to the address it returned, if any.
    if (SUCCEEDED(args->TryGetWebMessageAsString(&text)) && text) {
        std::optional<std::string> load;
        if (top_announced(w.frame, handlers_, take_co_string(text), load)) {
            if (load && w.view) (void)w.view->Navigate(wide(*load).c_str());
            return;
        }
    }
    // Anything else is read as a bridge call.
    auto message = read_web_message(args);
    if (!message) return;  // not a call from a local top document: nobody to answer
    WinShell* shell = this;
    // The reply captures the document counter, so an answer that comes after a new document has
    // started in the same window is dropped.
    BridgeReply reply = [shell, label = w.label, serial = w.serial, document = w.document,
                         id = message->id](Result<std::string> r) {
        Window* now = shell->find(label, serial);
        // Only to the document that asked: the window may show another page by now.
        if (!now || !now->view || now->document != document) return;
        (void)now->view->PostWebMessageAsJson(wide(bridge_reply(id, r)).c_str());
    };
    // A message that cannot be read as a call still gets an error reply under its id.
    if (!message->call) {
        reply(err(message->call.error()));
        return;
    }
    // With no bridge handler installed, every call is answered "unavailable".
    if (!handlers_.bridge) {
        reply(err("unavailable"));
        return;
    }
    BridgeCall call = std::move(*message->call);
    // The call carries the asking window's label to the handler.
    call.window = w.label;
    handlers_.bridge(std::move(call), std::move(reply));
}

HRESULT WinShell::on_download(Window& w, ICoreWebView2DownloadStartingEventArgs* args) {
    WinShell* shell = this;
    // Completion is reported to download_done by label. The handler is read when the download
    // finishes, so if none is set then, the report is dropped.
    return download_starting(w.frame, handlers_, download_folder(), args,
                             [shell, label = w.label](const std::string& name, bool saved) {
                                 const auto& h = shell->handlers();
                                 if (h.download_done) h.download_done(label, name, saved);
                             });
}

void WinShell::on_process_failed(Window& w, ICoreWebView2ProcessFailedEventArgs* args) {
    // The page counts as having a first page when the window has a start URL. The clock's current
    // time judges both the busy spell and the crash series.
    on_page_decision(w, decide_process_failed(w.recovery, args, !w.start_url.empty(),
                                              CrashSeries::Clock::now()));
}

}  // namespace kv::win
