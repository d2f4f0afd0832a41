/* The peer the shell is measured against: the barest WebKitGTK window that loads a page. It writes
 * the monotonic time of the first finished load to the file named by KV_LOAD_MARK_FILE.
 *   bare_webkit [--no-acceleration] [URL]
 * --no-acceleration draws the page as the shell's windows do, without hardware acceleration. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    static int done = 0;
    if (event != WEBKIT_LOAD_FINISHED || done) return;
    done = 1;
    const char* mark = getenv("KV_LOAD_MARK_FILE");
    if (!mark) return;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    FILE* f = fopen(mark, "w");
    if (f) {
        fprintf(f, "%ld.%09ld\n", (long)ts.tv_sec, ts.tv_nsec);
        fclose(f);
    }
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    GtkWidget* view = webkit_web_view_new();
    int arg = 1;
    if (argc > arg && strcmp(argv[arg], "--no-acceleration") == 0) {
        webkit_settings_set_hardware_acceleration_policy(
            webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
            WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        ++arg;
    }
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argc > arg ? argv[arg] : "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
