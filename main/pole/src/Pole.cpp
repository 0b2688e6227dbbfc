#include "Pole.hpp"

#include <glib.h>
#include <iconv.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "App.hpp"
#include "Devices.hpp"
#include "GLibPtr.hpp"
#include "PoleInternal.hpp"
#include "Scale.hpp"

namespace Pole {
namespace {

constexpr int writeMs = 1000;  // a display that takes nothing within this is not there

// One character (UTF-8) in CP857, or none when the code page has no such letter.
std::optional<std::string> inCodePage(iconv_t cd, std::string_view ch) {
  char out[8];
  char* in = const_cast<char*>(ch.data());
  size_t inLeft = ch.size(), outLeft = sizeof out;
  char* o = out;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1)) return std::nullopt;
  return std::string(out, static_cast<size_t>(o - out));
}

}  // namespace

std::string line(std::string_view utf8) {
  GLib::Chars valid(g_utf8_make_valid(utf8.data(), static_cast<gssize>(utf8.size())));
  std::string out;
  iconv_t cd = iconv_open("CP857", "UTF-8");
  for (const char* p = valid.get(); *p && out.size() < columns; p = g_utf8_next_char(p)) {
    gunichar u = g_utf8_get_char(p);
    std::string_view ch(p, static_cast<size_t>(g_utf8_next_char(p) - p));
    if (u < 0x20 || (u >= 0x7f && u < 0xa0)) {
      out.push_back(' ');
    } else if (u < 0x7f) {
      out.push_back(static_cast<char>(u));
    } else if (auto c = cd != reinterpret_cast<iconv_t>(-1) ? inCodePage(cd, ch) : std::nullopt) {
      out += *c;
    } else {
      std::string one(ch);
      GLib::Chars plain(g_str_to_ascii(one.c_str(), "C"));
      out += plain && *plain.get() ? plain.get() : "?";
    }
  }
  if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  out.resize(columns, ' ');
  return out;
}

std::string initBytes(const std::string& commands) {
  // ESC @ resets the display; an ESC/POS one is told its character table (13: PC857 Turkish).
  return commands == "cd5220" ? std::string("\x1b@", 2) : std::string("\x1b@\x1bt\x0d", 5);
}

std::string showBytes(const std::string& commands, const std::vector<std::string>& lines) {
  std::string top = line(lines.size() > 0 ? lines[0] : ""), bottom = line(lines.size() > 1 ? lines[1] : "");
  if (commands == "cd5220")  // ESC Q A: the upper line, ESC Q B: the lower one, each ended by CR
    return "\x1bQA" + top + "\r" + "\x1bQB" + bottom + "\r";
  // US $ x y: the cursor to column x of row y
  return std::string("\x1f$\x01\x01", 4) + top + std::string("\x1f$\x01\x02", 4) + bottom;
}

std::string clearBytes(const std::string&) {
  return "\x0c";  // FF clears the display in both sets
}

namespace {

struct Line {
  int fd = -1;
  Devices::Settings settings;
};
std::mutex gate;
std::optional<Line> open_;

void closeLine(const char* why) {
  if (!open_) return;
  (void)tcflush(open_->fd, TCIOFLUSH);
  ::close(open_->fd);
  App::log(std::string("direk ekran ") + why + ": " + open_->settings.polePort);
  open_.reset();
}

App::Result<void> writeAll(int fd, const std::string& bytes, const std::string& port) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, writeMs) == 1 && (p.revents & POLLOUT)) continue;
      return App::fail("Müşteri ekranı yanıt vermiyor: " + port);
    }
    return App::fail("Müşteri ekranına yazılamadı: " + port, std::strerror(errno));
  }
  return {};
}

// The bytes to the display of the settings, opening its line first when needed; a line that fails
// is closed, so the next call opens it again.
App::Result<std::string> send(const std::function<std::string(const std::string& commands)>& bytes) {
  std::lock_guard l(gate);
  const Devices::Settings s = Devices::settings();
  if (s.polePort.empty()) return App::fail("Müşteri ekranı ayarlanmamış: cihaz ayarlarından bir port seçin");
  if (open_ && !(open_->settings.polePort == s.polePort && open_->settings.poleBaud == s.poleBaud &&
                 open_->settings.poleCommands == s.poleCommands))
    closeLine("kapatıldı");
  if (!open_) {
    auto fd = Scale::openLine(s.polePort, s.poleBaud, "müşteri ekranı yalnızca seri port aygıtına yazılır");
    if (!fd) return fd.failure();
    open_ = Line{fd.value(), s};
    App::log("direk ekran açıldı: " + s.polePort + " (" + std::to_string(s.poleBaud) + " baud, " + s.poleCommands +
             ")");
    if (auto init = writeAll(open_->fd, initBytes(s.poleCommands), s.polePort); !init) {
      closeLine("kapatıldı (yazılamadı)");
      return init.failure();
    }
  }
  if (auto sent = writeAll(open_->fd, bytes(s.poleCommands), s.polePort); !sent) {
    closeLine("kapatıldı (yazılamadı)");
    return sent.failure();
  }
  return std::string(R"({"ok":true})");
}

}  // namespace

App::Result<std::string> show(const nlohmann::json& args) {
  auto lines = args.find("lines");
  auto bad = [] { return App::fail("lines en çok iki metinlik bir dizi olmalı"); };
  if (lines == args.end() || !lines->is_array() || lines->size() > 2) return bad();
  std::vector<std::string> texts;
  for (const auto& t : *lines) {
    if (!t.is_string()) return bad();
    texts.push_back(t.get<std::string>());
  }
  return send([&texts](const std::string& commands) { return showBytes(commands, texts); });
}

App::Result<std::string> clear() {
  return send(clearBytes);
}

void reset() {
  std::lock_guard l(gate);
  closeLine("kapatıldı");
}

}  // namespace Pole
