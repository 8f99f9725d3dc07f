// GTK message dialogs on the main thread, transient for the workspace.
#include "updates/message_dialogs.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "config/configuration.h"
#include "shell/base/c_callback.h"
#include "shell/base/main_thread.h"
#include "shell/web/window.h"

namespace tavik::updates {

using shell::guarded;

namespace {

// Key under which the dialog's object data holds its PendingAnswer; on_response and on_destroy
// both look it up by this key.
constexpr const char* kAnswerKey = "tavik-answer";

// Lives with the dialog widget; delivers the answer once.
struct PendingAnswer {
    std::function<void(bool)> on_answer;
    bool answered = false;

    // Both handlers call this: a chosen button destroys the dialog, so destroy follows response,
    // and the answered flag keeps that second call (with false) from reaching on_answer.
    void deliver(bool accepted) {
        if (std::exchange(answered, true)) return;
        guarded("message dialog answer", [&] { on_answer(accepted); });
    }
};

// Info, and any value not listed in the switch, gives the info icon.
GtkMessageType message_type(MessageKind kind) {
    switch (kind) {
        case MessageKind::warning:
            return GTK_MESSAGE_WARNING;
        case MessageKind::error:
            return GTK_MESSAGE_ERROR;
        case MessageKind::info:
            break;
    }
    return GTK_MESSAGE_INFO;
}

// Accept comes from the two-button layout and OK from the single button; any other response, such
// as closing the window, counts as no. The dialog is then destroyed here, since nothing else ends
// it.
void on_response(GtkDialog* dialog, int response, gpointer) {
    auto* pending = static_cast<PendingAnswer*>(g_object_get_data(G_OBJECT(dialog), kAnswerKey));
    pending->deliver(response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_OK);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Also reached when the workspace window goes and takes the dialog with it (destroy with parent),
// so a dialog that was never answered still answers false.
void on_destroy(GtkWidget* dialog, gpointer) {
    auto* pending = static_cast<PendingAnswer*>(g_object_get_data(G_OBJECT(dialog), kAnswerKey));
    pending->deliver(false);
}

void present_dialog(shell::Application& app, const MessageDialog& spec, std::function<void(bool)> on_answer) {
    shell::Window* main = shell::find_window(app, config::main_window_label);
    GtkWindow* parent = main != nullptr ? main->gtk_window() : nullptr;
    const bool single_button = spec.accept_label.empty() && spec.decline_label.empty();
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(spec.kind),
                               single_button ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s", spec.message.c_str());
    if (!spec.detail.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", spec.detail.c_str());
    if (!single_button) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), spec.decline_label.c_str(), GTK_RESPONSE_REJECT);
        gtk_dialog_add_button(GTK_DIALOG(dialog), spec.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    }
    gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
    // The dialog owns its PendingAnswer through its object data, which deletes it with the notify
    // given here.
    g_object_set_data_full(G_OBJECT(dialog), kAnswerKey, new PendingAnswer{std::move(on_answer)},
                           [](gpointer data) { delete static_cast<PendingAnswer*>(data); });
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), nullptr);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), nullptr);
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

void MessageDialogs::show(MessageDialog dialog, std::function<void(bool)> on_answer) const {
    app_.run_on_main(
        [dialog = std::move(dialog), on_answer = std::move(on_answer)](shell::Application& app) mutable {
            present_dialog(app, dialog, std::move(on_answer));
        });
}

bool MessageDialogs::show_and_wait(MessageDialog dialog) const {
    // On the main thread the answer could only come from the loop this call would block, so no
    // dialog is shown at all.
    if (shell::on_main_thread()) return false;
    // Shared because the callback held by the dialog can outlive this call; if that callback is
    // dropped without running, the promise is destroyed unset and get() throws.
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> future = answer->get_future();
    show(std::move(dialog), [answer](bool accepted) { answer->set_value(accepted); });
    try {
        return future.get();
    } catch (const std::future_error&) {
        return false;  // the main loop dropped the dialog unshown (the client is ending)
    }
}

}  // namespace tavik::updates
