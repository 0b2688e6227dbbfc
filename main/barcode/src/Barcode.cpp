/*
 * Turns the byte stream of a serial scanner into whole codes and keeps its port open across
 * unplugging and settings changes. One thread loops through asking for the port, opening it, and
 * polling and reading it, and passes the bytes through a line cutter to the callback. Other
 * threads touch only a stop flag and a restart counter under a mutex; the loop compares that
 * counter with the value it noted before opening.
 */
#include "Barcode.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "App.hpp"
#include "BarcodeInternal.hpp"
#include "Devices.hpp"
#include "Scale.hpp"

namespace Barcode {

void Lines::feed(std::string_view bytes, const std::function<void(std::string)>& code,
                 const std::function<void(Drop)>& dropped) {
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\r' || c == '\n') {
      // afterCr_ outlives the call, so a CR at the end of one read and the LF at the start of the
      // next still make one line end.
      bool secondHalf = c == '\n' && afterCr_;
      afterCr_ = c == '\r';
      if (secondHalf) continue;  // CR LF is one line end
      if (tooLong_)
        dropped(Drop::tooLong);
      else if (notText_)
        dropped(Drop::notText);
      else if (!line_.empty())
        code(line_);
      line_.clear();
      tooLong_ = notText_ = false;
      continue;
    }
    afterCr_ = false;
    if (c < 0x20 || c > 0x7e) notText_ = true;
    // The 128th byte is still stored; the 129th only sets tooLong_, so the buffer stays bounded
    // however long the line runs.
    if (line_.size() >= maxCode)
      tooLong_ = true;
    else
      line_.push_back(ch);
  }
}

// thread_ is declared last in the class, so the mutex, condition variable and flags exist before
// run() uses them.
Reader::Reader(std::function<Port()> where, std::function<void(const std::string&)> scan)
    : where_(std::move(where)), scan_(std::move(scan)), thread_([this] { run(); }) {}

Reader::~Reader() {
  {
    std::lock_guard l(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Reader::restart() {
  {
    std::lock_guard l(m_);
    ++generation_;
  }
  cv_.notify_all();
}

// The predicate compares counters, so a restart that came before the wait began ends it at once.
bool Reader::pause(int ms, unsigned seen) {
  std::unique_lock l(m_);
  return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return stop_ || generation_ != seen; });
}

void Reader::run() {
  std::string lastFailure;  // told once until it changes or the port opens
  for (;;) {
    unsigned seen;
    {
      std::lock_guard l(m_);
      if (stop_) return;
      // Noted before where_() is asked: a restart during that call then differs from seen and
      // makes the loop ask again.
      seen = generation_;
    }
    const Port port = where_();
    if (port.path.empty()) {
      lastFailure.clear();
      pause(60 * 60 * 1000, seen);
      continue;
    }
    auto fd = Scale::openLine(port.path, port.baud, "barkod okuyucu yalnızca seri port aygıtından okunur");
    if (!fd) {
      std::string why = fd.failure().logged();
      if (why != lastFailure) App::log("barkod okuyucu açılamadı: " + why);
      lastFailure = why;
      pause(reopenMs, seen);
      continue;
    }
    lastFailure.clear();
    App::log("barkod okuyucu açıldı: " + port.path + " (" + std::to_string(port.baud) + " baud)");
    // Fresh for each opening, so half a line from before an unplugging never joins the next scan.
    Lines lines;
    bool vanished = false;
    auto code = [this](std::string c) { scan_(c); };
    auto dropped = [](Lines::Drop why) {
      App::log(why == Lines::Drop::tooLong
                   ? "barkod okuyucu: " + std::to_string(maxCode) + " bayttan uzun bir satır atıldı"
                   : std::string("barkod okuyucu: yazdırılabilir olmayan bayt içeren bir satır atıldı"));
    };
    for (;;) {
      {
        std::lock_guard l(m_);
        if (stop_ || generation_ != seen) break;
      }
      pollfd p{fd.value(), POLLIN, 0};
      // notify_all() cannot wake poll(), so the 200 ms timeout bounds how long a quiet port delays
      // a stop or restart.
      int n = poll(&p, 1, 200);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) continue;
      char buf[512];
      ssize_t k = (p.revents & POLLIN) ? ::read(fd.value(), buf, sizeof buf) : -1;
      if (k > 0) {
        lines.feed(std::string_view(buf, static_cast<std::size_t>(k)), code, dropped);
        continue;
      }
      if (k < 0 && (errno == EAGAIN || errno == EINTR) && !(p.revents & (POLLHUP | POLLERR | POLLNVAL))) continue;
      vanished = true;  // unplugged: the line hangs up or reads fail
      break;
    }
    (void)tcflush(fd.value(), TCIOFLUSH);
    ::close(fd.value());
    App::log(vanished ? "barkod okuyucu bağlantısı koptu: " + port.path + "; yeniden açılacak"
                      : "barkod okuyucu kapatıldı: " + port.path);
    // After a restart there is no wait, and the new port is tried immediately.
    if (vanished) pause(reopenMs, seen);
  }
}

namespace {

std::unique_ptr<Reader>& theReader() {
  static std::unique_ptr<Reader> r;
  return r;
}
std::mutex startLock;

}  // namespace

void start(std::function<void(const std::string& code)> scan) {
  std::lock_guard l(startLock);
  if (theReader()) return;
  // The till's one reader lives as long as the process.
  theReader() = std::make_unique<Reader>(
      [] {
        auto s = Devices::settings();
        return Port{s.barcodePort, s.barcodeBaud};
      },
      std::move(scan));
}

void restart() {
  std::lock_guard l(startLock);
  if (theReader()) theReader()->restart();
}

}  // namespace Barcode
