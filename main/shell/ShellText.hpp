// The web shell's fixed texts and small decisions, free of GTK so they are tested directly:
// the scripts injected into every page, the loading and error pages, data URIs and the main
// window's geometry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ScreenList.hpp"

namespace ShellText {

// Every frame of every shell web view, before the page's own scripts: no context menu, no drag
// and drop, no text selection outside inputs.
extern const std::string hardeningJs;
// The selection rule of the hardening script, also given to the web engine as a user style
// sheet: a page whose content security policy refuses inline styles (the sales pages do) would
// otherwise drop the script's style element and leave its text selectable.
extern const std::string hardeningCss;
// Main frame only: window.__TAURI__ on top of the "rare" channel, and getScreenDetails.
extern const std::string bridgeJs;
// Asks the sales page whether the till may hide.
extern const std::string hideGuardJs;
// Asks the sales page whether a sale is open.
extern const std::string cartOpenJs;
// The page shown when the sales application cannot be reached; holds one "__URL__".
extern const std::string errorHtml;

// The page globals: version, device serial and the background sync marker, inserted verbatim.
std::string versionJs(std::string_view version, std::string_view serial);
// Shows `count` on the mini badge (the sales page's cart lines) in a corner of it; 0 shows nothing.
std::string badgeCountJs(int count);

// "data:" + mime + ";base64," + the bytes.
std::string dataUri(std::string_view bytes, std::string_view mime);

// The loading page around the loading script; the logo path inside the script is replaced by
// the logo's data URI when there is one.
std::string loadingPage(std::string script, const std::optional<std::string>& logoUri);

// The error page returning to `target`.
std::string errorPage(const std::string& target);

// Every occurrence of `from` in `text` replaced by `to`.
std::string replaceAll(std::string text, std::string_view from, std::string_view to);

// The main window's frame on a screen whose usable area is `visible`, from the "pencereBoyutu"
// setting ("1280x800"): clamped to the area and centred on it; anything but exactly two numbers,
// or a size that is not positive, fills the area.
ScreenList::Rect fit(const ScreenList::Rect& visible, const std::optional<std::string>& preferred);

}  // namespace ShellText
