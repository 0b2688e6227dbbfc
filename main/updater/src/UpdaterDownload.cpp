// Blocking HTTPS downloads: the feed into memory, the package streamed into the update folder.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "Handle.hpp"
#include "UpdaterInternal.hpp"

namespace Updater {

namespace {

std::string tooBig(uint64_t limit) {
  return "yanıt çok büyük (" + std::to_string(limit) + " bayttan fazla)";
}

std::string megabytes(uint64_t bytes) {
  return std::to_string((bytes + (uint64_t(1) << 20) - 1) >> 20) + " MB";
}

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What the transfer hands its pieces to. When `take` fails, the failure is kept, the transfer
// stopped, and the failure answered once libcurl has returned.
struct Sink {
  using Take = std::function<App::Result<void>(const char*, size_t)>;
  Sink(Take take, uint64_t limit) : take(std::move(take)), limit(limit) {}
  Take take;
  uint64_t limit;
  uint64_t received = 0;
  bool over = false;
  std::optional<SpeedFloor> floor;  // none: no speed floor
  bool slow = false;
  std::optional<uint64_t> announced;  // the Content-Length of the last answer's header
  std::optional<App::Failure> error;
};

// Header lines of each answer (a redirect's too): the size the last one announced.
size_t header(char* data, size_t size, size_t n, void* user) noexcept {
  auto* s = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) s->announced.reset();
  constexpr std::string_view name = "content-length:";
  if (line.size() > name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      })) {
    uint64_t v = 0;
    size_t i = name.size();
    while (i < line.size() && line[i] == ' ') ++i;
    bool digits = false;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && v < UINT64_MAX / 10; ++i, digits = true)
      v = v * 10 + static_cast<uint64_t>(line[i] - '0');
    if (digits) s->announced = v;
  }
  return size * n;
}

size_t receive(char* data, size_t size, size_t n, void* user) noexcept {
  auto* s = static_cast<Sink*>(user);
  size_t bytes = size * n;
  if (bytes > s->limit || s->received > s->limit - bytes) {
    s->over = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // nothing may unwind through libcurl
  App::Result<void> took;
  try {
    took = s->take(data, bytes);
  } catch (const std::exception& e) {
    took = App::technical(e.what());
  } catch (...) {
    took = App::technical("bilinmeyen hata");
  }
  if (!took) {
    s->error = took.failure();
    return CURL_WRITEFUNC_ERROR;
  }
  s->received += bytes;
  return bytes;
}

// libcurl calls it at least once a second, data or not: the speed floor and the stop.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* s = static_cast<Sink*>(user);
  if (stopping()) return 1;  // the till ends: the transfer with it
  if (!s->floor || s->floor->ok(steadySeconds(), s->received)) return 0;
  s->slow = true;
  return 1;
}

void setup(CURL* c, const std::string& address, Sink& sink, char* error, double seconds) {
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // 600 seconds without progress ends the request; the speed floor and the overall limit, when
  // set, end it sooner
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 600L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 600L);
  if (seconds > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(seconds * 1000));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, receive);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // a body announced larger than the limit is refused before any of it arrives
  if (sink.limit < UINT64_MAX) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
  // the system's certificate store, or the one the standard variables name
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(c, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(c, CURLOPT_CAPATH, d);
}

// One GET whose body goes piece by piece to sink.take; fails unless the answer is a whole 200.
// `tooLarge` words the refusal of a body over sink.limit (announced: the size the server gave).
App::Result<void> get(const std::string& address, Sink& sink, double seconds,
                      const std::function<std::string(std::optional<uint64_t> announced)>& tooLarge) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  App::Handle<CURL, curl_easy_cleanup> curl(curl_easy_init());
  if (!curl) return App::fail("HTTP istemcisi hazırlanamadı");
  char error[CURL_ERROR_SIZE] = "";
  setup(curl.get(), address, sink, error, seconds);
  CURLcode rc = curl_easy_perform(curl.get());
  if (sink.error) return *sink.error;
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED)
    return App::fail(tooLarge(rc == CURLE_FILESIZE_EXCEEDED ? sink.announced : std::nullopt));
  if (sink.slow && sink.floor)
    return App::fail("indirme çok yavaş: son " + waitText(sink.floor->span()) + " içinde saniyede ortalama " +
                     std::to_string(static_cast<long long>(sink.floor->least())) + " bayttan az geldi");
  if (rc != CURLE_OK) return App::technical(*error ? error : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return App::fail("sunucu beklenmeyen bir yanıt verdi (HTTP " + std::to_string(status) + ")");
  return {};
}

// Writes all n bytes at d to fd.
App::Result<void> writeOut(int fd, const char* d, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, d, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = w < 0 ? errno : EIO;
      return App::errnoFailure(path + " yazılamadı", e);
    }
    d += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

bool SpeedFloor::ok(double now, uint64_t received) {
  if (samples.empty() || now - samples.back().first >= 1) samples.emplace_back(now, received);
  if (speed <= 0) return true;
  // the newest sample that is a whole window old is the reference; older ones are of no more use
  auto windowOld = [&](size_t i) { return now - samples[i].first >= window; };
  size_t drop = 0;
  while (drop + 1 < samples.size() && windowOld(drop + 1)) ++drop;
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(drop));
  if (!windowOld(0)) return true;  // the first window is not over yet
  return static_cast<double>(received - samples[0].second) >= speed * window;
}

App::Result<std::string> fetch(const std::string& address, size_t limit, double seconds) {
  std::string body;
  Sink sink{[&body](const char* d, size_t n) -> App::Result<void> {
              body.append(d, n);
              return {};
            },
            limit ? limit : UINT64_MAX};
  auto got = get(address, sink, seconds, [&](std::optional<uint64_t>) { return tooBig(sink.limit); });
  if (!got) return got.failure();
  return body;
}

App::Result<DiskSpace> diskUnder(int fd) {
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) {
    int e = errno;
    return App::errnoFailure("disk okunamadı", e);
  }
  return DiskSpace{static_cast<uint64_t>(st.f_bavail) * st.f_frsize, static_cast<uint64_t>(st.f_blocks) * st.f_frsize};
}

uint64_t spare(DiskSpace disk) {
  uint64_t reserve = App::diskReserve(disk.total);
  return disk.free > reserve ? disk.free - reserve : 0;
}

App::Result<void> reserveRefusal(DiskSpace disk, uint64_t size, bool announced) {
  if (size <= spare(disk)) return {};
  std::string reserve = megabytes(App::diskReserve(disk.total));
  if (announced)
    return App::fail("Güncelleme paketi (" + megabytes(size) + ") diske sığmıyor: veritabanı ve günlük için en az " +
                     reserve + " boş kalmalı.");
  return App::fail("Güncelleme indirmesi durduruldu: diskte veritabanı ve günlük için ayrılan " + reserve +
                   " payına gelindi.");
}

Limits packageLimits() {
  return Limits{.disk = diskUnder};
}

App::Result<Download> download(const std::string& address, const std::string& path, const Limits& limits) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    return App::errnoFailure(path + " yazılamadı", e);
  }
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  // the disk's reserve, before anything is asked for
  uint64_t limit = limits.size;
  std::optional<DiskSpace> before;
  if (limits.disk) {
    auto disk = limits.disk(fd);
    if (!disk) return disk.failure();
    before = disk.value();
    if (spare(*before) == 0)
      return App::fail("Güncelleme için diskte yer yok: veritabanının ve günlüğün payı (" +
                       megabytes(App::diskReserve(before->total)) + ") boş kalmalı.");
    limit = std::min(limit, spare(*before));
  }
  Sha256 hash;
  if (auto ready = hash.add("", 0); !ready) return ready.failure();  // before anything is fetched
  Sink sink{[&](const char* d, size_t n) -> App::Result<void> {
              if (auto added = hash.add(d, n); !added) return added;
              // a body without a size stops at the reserve, and so does one the database races
              if (limits.disk) {
                auto now = limits.disk(fd);
                if (!now) return now.failure();
                if (auto room = reserveRefusal(now.value(), n, false); !room) return room;
              }
              return writeOut(fd, d, n, path);
            },
            limit};
  if (limits.speed > 0) sink.floor.emplace(limits.speed, limits.window);
  auto got = get(address, sink, 0, [&](std::optional<uint64_t> announced) {
    if (announced && *announced <= limits.size && before)
      if (auto room = reserveRefusal(*before, *announced, true); !room) return room.failure().message;
    if (!announced && limit < limits.size && before)
      if (auto room = reserveRefusal(*before, limit + 1, false); !room) return room.failure().message;
    return tooBig(limits.size);
  });
  if (!got) return got.failure();
  int rc = ::close(fd);
  int e = errno;
  fd = -1;
  if (rc != 0) return App::errnoFailure(path + " yazılamadı", e);
  auto digest = hash.finish();
  if (!digest) return digest.failure();
  return Download{std::move(digest).value(), sink.received};
}

}  // namespace Updater
