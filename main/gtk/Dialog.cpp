#include "Dialog.hpp"

#include "GLibPtr.hpp"
#include "Windowing.hpp"

namespace Dialog {

int run(const Modal& m) {
  auto flags = GtkDialogFlags(GTK_DIALOG_MODAL | (m.destroyWithParent ? GTK_DIALOG_DESTROY_WITH_PARENT : 0));
  GtkWidget* d = gtk_message_dialog_new(m.parent, flags, m.type, m.buttons.empty() ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE,
                                        "%s", m.text.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", m.detail.c_str());
  for (const auto& [label, response] : m.buttons) gtk_dialog_add_button(GTK_DIALOG(d), label.c_str(), response);
  if (m.defaultResponse) {
    gtk_dialog_set_default_response(GTK_DIALOG(d), *m.defaultResponse);
    if (m.focusDefault)
      if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), *m.defaultResponse))
        gtk_widget_grab_focus(button);
  }
  if (m.title) gtk_window_set_title(GTK_WINDOW(d), m.title->c_str());
  if (m.inFront) {
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    gtk_widget_show_all(d);
    Windowing::activate(GTK_WINDOW(d));
  }
  // Held until it is destroyed here, even if its parent window takes it along meanwhile.
  GLib::Object<GtkWidget> kept(GTK_WIDGET(g_object_ref(d)));
  int answer = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  return answer;
}

}  // namespace Dialog
