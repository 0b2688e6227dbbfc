#include "Scale.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ScaleInternal.hpp"

namespace fs = std::filesystem;

namespace Scale {

namespace {

constexpr size_t readChunk = 512;
constexpr auto readPause = std::chrono::milliseconds(20);
constexpr size_t previewLen = 48;

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
bool contains(std::string_view s, std::string_view p) {
  return s.find(p) != std::string_view::npos;
}

// Spaces and tabs at both ends removed; line breaks stay.
std::string_view trimBlanks(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::string hintByName(const std::string& name) {
  if (contains(name, "wchusbserial")) return "CH340 USB-seri";
  if (contains(name, "usbserial")) return "USB-seri dönüştürücü";
  if (contains(name, "usbmodem")) return "USB modem/CDC";
  return "";
}

// A ttyS entry is offered only when a port was really found behind it: the
// serial core gives every possible 8250 line a device, but a line where no
// UART answered keeps the port type 0 (unknown).
bool realTtyS(const std::string& sysTty) {
  std::error_code ec;
  if (!fs::exists(sysTty + "/device", ec)) return false;
  std::ifstream in(sysTty + "/type");
  long type = 0;
  if (!(in >> type)) return false;
  return type != 0;
}

bool listable(const std::string& sysClass, const std::string& name) {
  if (startsWith(name, "cu.")) return !contains(name, "Bluetooth") && !contains(name, "debug-console");
  if (startsWith(name, "ttyUSB") || startsWith(name, "ttyACM")) return true;
  if (startsWith(name, "ttyS")) return realTtyS(sysClass + name);
  return false;
}

// Well-formed UTF-8 (RFC 3629: shortest forms only, no surrogates, nothing past U+10FFFF), checked
// without the JSON writer's exception; the scale's unit needs no other library for it.
bool validUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 0x2) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

bool isHex(uint8_t c) {
  return std::isxdigit(c) != 0;
}
uint8_t hexVal(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isTokenChar(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == ',' || c == '-' || c == '+';
}
bool isSign(char c) {
  return c == '-' || c == '+';
}

// Digits with exactly one point and at least one digit, nothing else.
bool decimalNumber(std::string_view s) {
  size_t points = 0, digits = 0;
  for (char c : s) {
    if (c == '.')
      ++points;
    else if (c >= '0' && c <= '9')
      ++digits;
    else
      return false;
  }
  return points == 1 && digits >= 1;
}

// An acceptable number token: its text without sign, where it ends and
// whether a minus stands before it.
struct Reading {
  std::string number;
  size_t end;
  bool negative;
};

// The token text[start, end) as a reading, or none when it is not a decimal number.
std::optional<Reading> reading(const std::string& text, size_t start, size_t end) {
  size_t first = start;  // the number's first character, after its signs
  while (first < end && isSign(text[first])) ++first;
  std::string rest = text.substr(first, end - first);
  if (rest.empty() || rest.find_first_of(".,") == std::string::npos) return std::nullopt;
  std::replace(rest.begin(), rest.end(), ',', '.');
  if (!decimalNumber(rest)) return std::nullopt;
  // Any minus in the run of blanks, commas and signs right before the number:
  // scales print the sign glued to the number, in a column of its own, or
  // after a field separator.
  bool negative = false;
  for (size_t j = first; j > 0 && std::string_view(" \t,+-").find(text[j - 1]) != std::string_view::npos; --j)
    negative |= text[j - 1] == '-';
  return Reading{std::move(rest), end, negative};
}

struct FdGuard {
  int fd;
  ~FdGuard() { ::close(fd); }
};

}  // namespace

std::string portHint(const std::string& root, const std::string& name) {
  if (startsWith(name, "cu.")) return hintByName(name);
  std::string base = root.empty() || root.back() != '/' ? root + "/" : root;
  std::error_code ec;
  // device/driver points at .../bus/<bus>/drivers/<driver>
  fs::path target = fs::read_symlink(base + "sys/class/tty/" + name + "/device/driver", ec);
  if (ec) return "";
  std::string driver = target.filename().string();
  std::string bus = target.parent_path().parent_path().filename().string();
  if (driver == "ch341" || driver == "ch341-uart") return "CH340 USB-seri";
  if (driver == "cdc_acm") return "USB modem/CDC";
  if (bus == "usb-serial") return "USB-seri dönüştürücü";
  return "";
}

std::string comList(const std::string& root) {
  std::string base = root.empty() || root.back() != '/' ? root + "/" : root;
  std::string sysClass = base + "sys/class/tty/";
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(base + "dev", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // A name that is not UTF-8 cannot be handed to the page as text.
    if (listable(sysClass, name) && validUtf8(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());  // byte order
  nlohmann::json list = nlohmann::json::array();
  for (const auto& name : names) list.push_back({{"name", "/dev/" + name}, {"desc", portHint(root, name)}});
  return json(list);
}

std::vector<uint8_t> cmdBytes(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size());
  const auto* b = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    uint8_t c = b[i];
    if (c != '\\' || i + 1 >= n) {
      out.push_back(c);
      i += 1;
      continue;
    }
    uint8_t e = b[i + 1];
    if (e == 'n')
      out.push_back(0x0A);
    else if (e == 'r')
      out.push_back(0x0D);
    else if (e == 't')
      out.push_back(0x09);
    else if (e == 'x' && i + 3 < n && isHex(b[i + 2]) && isHex(b[i + 3])) {
      out.push_back(static_cast<uint8_t>(hexVal(b[i + 2]) << 4 | hexVal(b[i + 3])));
      i += 4;
      continue;
    } else
      out.push_back('\\');  // the byte after the backslash is consumed
    i += 2;
  }
  return out;
}

std::optional<unsigned> speedConst(long baud) {
  static constexpr std::pair<long, unsigned> speeds[] = {
      {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},       {2400, B2400},
      {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
      {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
      {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
      {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
  };
  if (baud < 301) return B300;
  for (auto [value, constant] : speeds)
    if (value == baud) return constant;
  return std::nullopt;
}

App::Result<std::optional<LineFormat>> lineFormat(const std::optional<std::string>& text) {
  if (!text || trimBlanks(*text).empty()) return std::optional<LineFormat>();
  std::string_view f = trimBlanks(*text);
  if (f.size() == 3 && (f[0] == '7' || f[0] == '8') && (f[2] == '1' || f[2] == '2')) {
    char parity = static_cast<char>(std::toupper(static_cast<unsigned char>(f[1])));
    // Seven data bits always travel with a parity bit: 7N1 is no scale's framing.
    bool known = parity == 'E' || parity == 'O' || (parity == 'N' && f[0] == '8');
    if (known) return std::optional(LineFormat{f[0] - '0', parity, f[2] - '0'});
  }
  return App::fail("Hat biçimi tanınmadı: '" + *text +
                   "'. Kullanılabilenler: 8N1, 7E1, 7O1, 8E1, 8O1; 2 dur bitiyle 8N2, 7E2, 7O2, 8E2, 8O2");
}

void applyFormat(termios& t, const std::optional<LineFormat>& format) {
  // No scale this till reads needs flow control; left on by the device it can
  // hold the request bytes in the line for good.
  t.c_cflag &= ~CRTSCTS;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  if (!format) return;
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
  t.c_cflag |= format->dataBits == 7 ? CS7 : CS8;
  if (format->parity != 'N') t.c_cflag |= PARENB;
  if (format->parity == 'O') t.c_cflag |= PARODD;
  if (format->stopBits == 2) t.c_cflag |= CSTOPB;
}

App::Result<int> openPort(const std::string& path, long baud, const std::optional<LineFormat>& format,
                          std::string_view what) {
  std::string device(trimBlanks(path));
  auto failed = [&path](int err) {
    char buf[256];
    std::string reason = strerror_r(err, buf, sizeof buf);
    return App::fail("'" + path + "' açılamadı: " + reason + ", başka uygulama kullanıyor olabilir");
  };
  auto notSerial = [&path, what] { return App::fail("'" + path + "' bir seri port değil; " + std::string(what)); };
  if (device.find('\0') != std::string::npos) return failed(ENOENT);  // a path with a NUL byte names no device
  // Only a terminal character device is ever opened for reading and writing: the path itself
  // is looked at first without opening what it names (a symbolic link as the link, a FIFO
  // without waking a writer), and the descriptor opened is checked again before a byte is
  // written or a line setting changed.
  struct stat named {};
  {
    int look = ::open(device.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (look < 0) return failed(errno);
    FdGuard guard{look};
    if (fstat(look, &named) != 0) return failed(errno);
  }
  if (!S_ISCHR(named.st_mode)) return notSerial();
  // Close-on-exec so the till's child programs never hold the scale open.
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ELOOP ? notSerial() : failed(errno);
  struct stat opened {};
  bool same = fstat(fd, &opened) == 0 && S_ISCHR(opened.st_mode) && opened.st_rdev == named.st_rdev;
  if (!same || !isatty(fd)) {
    ::close(fd);
    return notSerial();
  }
  termios t{};
  (void)tcgetattr(fd, &t);
  cfmakeraw(&t);
  // A speed the line discipline has no constant for leaves the line at the
  // speed it had; the missing data then shows as no weight.
  if (auto speed = speedConst(baud)) {
    (void)cfsetispeed(&t, *speed);
    (void)cfsetospeed(&t, *speed);
  }
  t.c_cflag |= CLOCAL | CREAD;
  applyFormat(t, format);
  (void)tcsetattr(fd, TCSANOW, &t);
  return fd;
}

void send(int fd, const std::optional<std::vector<uint8_t>>& bytes) {
  if (!bytes || bytes->empty()) return;
  ssize_t written = ::write(fd, bytes->data(), bytes->size());
  (void)written;
}

std::vector<uint8_t> collect(int fd, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::vector<uint8_t> result;
  uint8_t buf[readChunk];
  while (std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) result.insert(result.end(), buf, buf + n);
    std::this_thread::sleep_for(readPause);
  }
  return result;
}

std::optional<std::string> parseWeight(std::span<const uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (uint8_t b : bytes)
    if (b == 0x09 || (b >= 0x20 && b <= 0x7E)) text.push_back(static_cast<char>(b));

  // The last two acceptable readings; only the one the bytes end in can be cut.
  std::optional<Reading> last, before;
  size_t i = 0;
  while (i < text.size()) {
    if (!isTokenChar(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && isTokenChar(text[i])) ++i;
    if (auto r = reading(text, start, i)) {
      before = std::move(last);
      last = std::move(r);
    }
  }
  // Nothing came after the last character: the window may have ended inside a
  // frame, so a reading ending there gives way to an earlier one.
  bool cut = !bytes.empty() && isTokenChar(static_cast<char>(bytes.back()));
  if (cut && last && last->end == text.size() && before) last = std::move(before);
  // A negative reading (pan lifted after tare) is never a weight to charge.
  if (!last || last->negative) return std::nullopt;
  return std::move(last->number);
}

std::string sample(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes.first(std::min(bytes.size(), previewLen))) {
    if (b == 0x0A || b == 0x0D)
      out.push_back('~');
    else if (b >= 0x20 && b <= 0x7E)
      out.push_back(static_cast<char>(b));
    else
      out.push_back('.');
  }
  return out;
}

std::optional<double> weightValue(const std::string& text) {
  double g = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, g);  // locale-independent
  if (ec != std::errc() || ptr != end || !std::isfinite(g)) return std::nullopt;
  return g;
}

std::optional<int64_t> thousandths(double g) {
  if (!std::isfinite(g)) return std::nullopt;
  double r = std::round(g * 1000.0);             // halves away from zero
  constexpr double lim = 9223372036854775808.0;  // 2^63
  if (!std::isfinite(r) || r >= lim || r < -lim) return std::nullopt;
  return static_cast<int64_t>(r);
}

std::string json(const nlohmann::json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (...) {
    return "{}";
  }
}

Session::~Session() {
  close();
}

App::Result<std::string> Session::probe(const std::string& port, long baud, const std::optional<std::string>& command,
                                        const std::optional<std::string>& format) {
  bool busy;
  {
    std::lock_guard lock(gate_);
    busy = line_.has_value();
  }
  if (busy) return App::fail("Terazi oturumu açık, önce Bağlantıyı Kes");
  auto framing = lineFormat(format);
  if (!framing) return framing.failure();
  auto fd = openPort(port, baud, framing.value());
  if (!fd) return fd.failure();
  FdGuard port_{fd.value()};
  if (command && !trimBlanks(*command).empty()) send(port_.fd, cmdBytes(*command));
  auto got = collect(port_.fd, probeMs);
  auto weight = parseWeight(got);
  nlohmann::json reply = {{"ok", true},
                          {"bytes", got.size()},
                          {"weight_raw", weight ? nlohmann::json(*weight) : nlohmann::json(nullptr)},
                          {"sample", sample(got)}};
  return json(reply);
}

App::Result<std::string> Session::open(const std::string& port, long baud, const std::optional<std::string>& command,
                                       const std::optional<std::string>& format) {
  std::lock_guard lock(gate_);
  if (line_) return App::fail("Zaten açık bir terazi oturumu var");
  auto framing = lineFormat(format);
  if (!framing) return framing.failure();
  std::optional<std::vector<uint8_t>> request;
  if (command && !trimBlanks(*command).empty()) request = cmdBytes(*command);
  auto fd = openPort(port, baud, framing.value());
  if (!fd) return fd.failure();
  line_ = Line{fd.value(), std::move(request), INT64_MIN, 0};
  return json({{"ok", true}});
}

App::Result<std::string> Session::read() {
  std::lock_guard lock(gate_);
  // A close is waiting: the session is as good as closed, and this read must not
  // keep the close (and the main thread behind it) waiting another window.
  if (!line_ || closing_ > 0) return App::fail("Terazi oturumu kapandı");
  send(line_->fd, line_->command);
  auto got = collect(line_->fd, readMs);
  nlohmann::json weight = nullptr;
  bool stable = false;
  if (auto text = parseWeight(got)) {
    auto g = weightValue(*text);
    auto mg = g ? thousandths(*g) : std::nullopt;
    // A value too large for thousandths is a reading without weight.
    if (g && mg) {
      if (*mg == line_->lastMg) {
        ++line_->stable;
        stable = true;
      } else {
        line_->lastMg = *mg;
        line_->stable = 0;
      }
      weight = *g;
    }
  }
  return json({{"ok", true}, {"connected", true}, {"weight", weight}, {"stable", stable}});
}

std::string Session::close() {
  ++closing_;
  std::lock_guard lock(gate_);
  --closing_;
  if (line_) {
    // Bytes still queued either way are dropped first: a line whose output
    // cannot drain would otherwise hold the close for the driver's closing wait.
    (void)tcflush(line_->fd, TCIOFLUSH);
    ::close(line_->fd);
  }
  line_.reset();
  return json({{"ok", true}});
}

App::Result<int> openLine(const std::string& path, long baud, std::string_view device) {
  return openPort(path, baud, std::nullopt, device);
}

std::optional<int> Session::line() {
  std::lock_guard lock(gate_);
  return line_ ? std::optional(line_->fd) : std::nullopt;
}

}  // namespace Scale
