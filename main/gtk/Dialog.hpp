// The till's modal message dialogs: one way to build, show and run them.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Dialog {

struct Modal {
  GtkWindow* parent = nullptr;
  bool destroyWithParent = false;  // the dialog goes if its parent window is closed meanwhile
  GtkMessageType type = GTK_MESSAGE_INFO;
  std::string text;                                  // the bold first line
  std::string detail;                                // the text under it
  std::optional<std::string> title;                  // the window's title; GTK's own when absent
  std::vector<std::pair<std::string, int>> buttons;  // label and response; none: one "OK" button
  std::optional<int> defaultResponse;                // the button Enter presses
  bool focusDefault = false;                         // the keyboard starts on that button
  bool inFront = true;                               // above every window, given the keyboard
};

// Shows the dialog and returns the cashier's response once it is closed.
int run(const Modal& dialog);

}  // namespace Dialog
