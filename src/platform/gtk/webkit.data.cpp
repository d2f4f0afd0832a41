// Wiping a web view's cookies, storage and cache, keeping what the local pages store for
// themselves.
#include <memory>
#include <utility>

#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/gtk.window.hpp"

namespace kv::gtk {

namespace {

// Kept for the local pages (the language chosen on the login screen lives in local storage). The
// manager never lists the local scheme's origin among its records, so these types are removed
// record by record for the web's origins, and every other type is cleared whole.
constexpr auto kept_types = WebKitWebsiteDataTypes(WEBKIT_WEBSITE_DATA_LOCAL_STORAGE |
                                                   WEBKIT_WEBSITE_DATA_INDEXEDDB_DATABASES);

struct Clearing {
    GObjectPtr<WebKitWebsiteDataManager> manager;
    std::function<void(Status)> done;
    GList* records = nullptr;

    ~Clearing() {
        if (records) g_list_free_full(records, GDestroyNotify(webkit_website_data_unref));
    }
    static void finish(Clearing* job, Status s) {
        std::unique_ptr<Clearing> owned(job);
        owned->done(std::move(s));
    }

    static void removed(GObject* source, GAsyncResult* result, gpointer data) {
        GErrorOut error;
        if (webkit_website_data_manager_remove_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                      error.out())) {
            finish(static_cast<Clearing*>(data), {});
        } else {
            finish(static_cast<Clearing*>(data), err(error.message()));
        }
    }

    static void fetched(GObject* source, GAsyncResult* result, gpointer data) {
        auto* job = static_cast<Clearing*>(data);
        GErrorOut error;
        job->records = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(source),
                                                                result, error.out());
        if (error) return finish(job, err(error.message()));
        if (!job->records) return finish(job, {});
        webkit_website_data_manager_remove(job->manager.get(), kept_types, job->records, nullptr,
                                           removed, job);
    }

    static void cleared(GObject* source, GAsyncResult* result, gpointer data) {
        auto* job = static_cast<Clearing*>(data);
        GErrorOut error;
        if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                      error.out())) {
            return finish(job, err(error.message()));
        }
        webkit_website_data_manager_fetch(job->manager.get(), kept_types, nullptr, fetched, job);
    }
};

}  // namespace

void GtkShell::clear_browsing_data(std::string_view label, std::function<void(Status)> done) {
    Window* w = find(label);
    if (!w) {
        done(no_such_window(label));
        return;
    }
    WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(w->view);
    auto* job = new Clearing{
        GObjectPtr<WebKitWebsiteDataManager>(WEBKIT_WEBSITE_DATA_MANAGER(g_object_ref(manager))),
        std::move(done)};
    webkit_website_data_manager_clear(manager,
                                      WebKitWebsiteDataTypes(WEBKIT_WEBSITE_DATA_ALL & ~kept_types),
                                      0, nullptr, Clearing::cleared, job);
}

}  // namespace kv::gtk
