// The command bridge of the sales page: who may command the till, what a message means, which
// thread runs it and the one reply it gets. The window system's side (screens, windows, hiding)
// comes in through Host, so everything here runs without GTK.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "Printer.hpp"
#include "Result.hpp"
#include "Scale.hpp"

namespace Bridge {

// The one answer to a message. ok: `text` is the JSON of the value the page's promise resolves
// with (a string, an array or null); otherwise `text` is the error message it is rejected with.
struct Reply {
  bool ok = false;
  std::string text;
  bool operator==(const Reply&) const = default;
};

// What the commands need from the rest of the till. The main-thread entries are called on the
// main thread; async runs work off it, and onMain posts a result back to the main thread without
// waiting for it to run. The scale session is shared by every copy of the host: the till's one
// host owns the process's one session.
struct Host {
  std::function<void()> askHide;    // "exit_app": the page closes the till window
  std::function<void()> hideNow;    // "exit_decision" with canExit: the till hides to the tray
  std::function<void()> miniEnter;  // "mini_enter": the badge instead of the till window
  std::function<void()> miniLeave;  // "mini_exit": back to the till window
  std::function<nlohmann::json()> screenList;
  std::function<void(std::function<void()>)> async;
  std::function<void(std::function<void()>)> onMain;
  // Lays an HTML receipt out on paper `widthMm` wide, off screen and without page scripts or
  // network, and writes it to a PDF file; `done` gets the file (the caller removes it) or
  // the failure, on the main thread.
  std::function<void(const std::string& html, int widthMm, std::function<void(App::Result<Printer::Pdf>)> done)>
      renderPdf;
  std::shared_ptr<Scale::Session> scale = std::make_shared<Scale::Session>();
  // "mini_count": the number the mini badge shows (the page's cart lines); none: no badge to tell
  std::function<void(int)> miniCount = {};
};

// Handles one message on the main thread; `reply` is called exactly once, on the main thread
// (at once for main-thread commands, later for the scale's blocking commands).
void dispatch(const Host& host, std::string_view frameUri, std::string_view bodyJson,
              std::function<void(const Reply&)> reply);

}  // namespace Bridge
