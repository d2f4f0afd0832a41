// The yes/no question: a GTK message dialog shown without a nested main loop, so the window, the
// tray and every background task go on while it waits for an answer.
#include <memory>

#include "platform/gtk/gtk.shell.hpp"

namespace kv::gtk {

namespace {

struct Pending {
    std::function<void(bool)> answer;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    // Taken out first: destroying the dialog must not run the answer a second time.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    g_signal_handlers_disconnect_by_data(dialog, data);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (pending->answer) pending->answer(response == GTK_RESPONSE_YES);
}

}  // namespace

void GtkShell::ask_yes_no(std::string title, std::string text, std::function<void(bool)> answer) {
    post_ui([title = std::move(title), text = std::move(text), answer = std::move(answer)] {
        // No parent on purpose: the main window may be hidden in the tray, and the question has
        // to be seen all the same.
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_INFO,
                                                   GTK_BUTTONS_YES_NO, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        auto* pending = new Pending{std::move(answer)};
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
        gtk_widget_show_all(dialog);
        gtk_window_present(GTK_WINDOW(dialog));
    });
}

}  // namespace kv::gtk
