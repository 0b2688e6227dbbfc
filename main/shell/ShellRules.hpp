// Decisions and texts of the web shell's pop-ups and mini mode, free of GTK: which navigations
// a web view may make, which pop-up is the customer display, the mini badge's page, and when a
// page whose web process ended is loaded again.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ShellRules {

// The mini page asks for the way back by navigating here; the address never resolves and is
// never fetched (the navigation is cancelled).
extern const std::string miniLeaveUrl;

// The mini badge: the picture as a data URI when there is one, else the word "Borvek".
std::string miniPage(const std::optional<std::string>& imageUri);

enum class Nav { allow, cancel, miniLeave };

// A navigation of a web view: the main view and the customer display's view go anywhere; any
// other view (the mini badge) only to "about:" and "data:" addresses, and its way-back address
// leads back to the main window instead.
Nav navigation(bool mainView, bool customerWindow, std::string_view url);

// The last component of an address's path, decoded ("customer.html" of
// "http://h/pos/customer.html?x=1"); a trailing "/" is ignored; "" when there is none.
std::string lastPathComponent(std::string_view url);

// A pop-up for the customer display (its page is named "customer.html").
bool isCustomerPage(std::string_view url);

// Where a closed till goes. A tray that shows its icon (a StatusNotifier host on the session bus,
// or an old-style XEmbed tray on the screen) takes it, and the tray menu brings it back. Without
// one (GNOME without its AppIndicator extension) a hidden till would be out of every reach: it is
// minimized to the window list instead, where the dash and Alt+Tab bring it back.
enum class Away { tray, windowList };
Away awayTo(bool statusNotifierHost, bool xembedTray);

// The note the cashier gets the first time the till goes to the window list: its title and text.
extern const std::string windowListNoteTitle;
extern const std::string windowListNoteText;

// When a page is loaded again after its web process ended. The first end reloads at once; ends that
// follow each other (the next one sooner than `calm` after the page was reloaded: a page that
// crashes WebKit at load, a machine out of memory) wait backoff[n] for the n-th of the row (the
// last one for every later end), so the till never reloads in a tight loop. Times are the caller's.
class Reloads {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Seconds = std::chrono::duration<double>;
  static constexpr double backoff[] = {0, 1, 2, 5, 15};
  static constexpr std::chrono::seconds calm{30};

  struct Next {
    Seconds wait;
    int row;  // the ends in a row, this one included
    bool operator==(const Next&) const = default;
  };
  // The web process ended at `now`.
  Next ended(Time now);
  // The page is being loaded again at `now`.
  void reloaded(Time now);

 private:
  int row_ = 0;
  std::optional<Time> reloadedAt_;
};

}  // namespace ShellRules
