// Blocking HTTPS downloads: the feed into memory, the package streamed into the update folder.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "Handle.hpp"
#include "UpdaterInternal.hpp"

namespace Updater {

namespace {

std::string tooBig(uint64_t limit) {
  return "yanıt çok büyük (" + std::to_string(limit) + " bayttan fazla)";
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
  std::optional<App::Failure> error;
};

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
    took = App::fail(e.what());
  } catch (...) {
    took = App::fail("bilinmeyen hata");
  }
  if (!took) {
    s->error = took.failure();
    return CURL_WRITEFUNC_ERROR;
  }
  s->received += bytes;
  return bytes;
}

void setup(CURL* c, const std::string& address, Sink& sink, char* error) {
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // 600 seconds without progress ends the request, however long the whole download takes
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 600L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 600L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, receive);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // a body announced larger than the limit is refused before any of it arrives
  if (sink.limit < UINT64_MAX) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
  // the system's certificate store, or the one the standard variables name
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(c, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(c, CURLOPT_CAPATH, d);
}

// One GET whose body goes piece by piece to sink.take; fails unless the answer is a whole 200.
App::Result<void> get(const std::string& address, Sink& sink) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  App::Handle<CURL, curl_easy_cleanup> curl(curl_easy_init());
  if (!curl) return App::fail("HTTP istemcisi hazırlanamadı");
  char error[CURL_ERROR_SIZE] = "";
  setup(curl.get(), address, sink, error);
  CURLcode rc = curl_easy_perform(curl.get());
  if (sink.error) return *sink.error;
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED) return App::fail(tooBig(sink.limit));
  if (rc != CURLE_OK) return App::fail(*error ? error : curl_easy_strerror(rc));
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
      return detail::errnoFailure(path + " yazılamadı", e);
    }
    d += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

App::Result<std::string> fetch(const std::string& address, size_t limit) {
  std::string body;
  Sink sink{[&body](const char* d, size_t n) -> App::Result<void> {
              body.append(d, n);
              return {};
            },
            limit ? limit : UINT64_MAX};
  if (auto got = get(address, sink); !got) return got.failure();
  return body;
}

App::Result<uint64_t> roomFor(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) {
    int e = errno;
    return detail::errnoFailure(dir, e);
  }
  uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  uint64_t reserve = App::diskReserve(static_cast<uint64_t>(st.f_blocks) * st.f_frsize);
  if (free <= reserve)
    return App::fail("Güncelleme için diskte yer yok: veritabanının ve günlüğün payı (" +
                     std::to_string(reserve >> 20) + " MB) boş kalmalı.");
  return std::min(packageLimit, free - reserve);
}

App::Result<Download> download(const std::string& address, const std::string& path, uint64_t limit) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    return detail::errnoFailure(path + " yazılamadı", e);
  }
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  Sha256 hash;
  if (auto ready = hash.add("", 0); !ready) return ready.failure();  // before anything is fetched
  Sink sink{[&](const char* d, size_t n) -> App::Result<void> {
              if (auto added = hash.add(d, n); !added) return added;
              return writeOut(fd, d, n, path);
            },
            limit};
  if (auto got = get(address, sink); !got) return got.failure();
  int rc = ::close(fd);
  int e = errno;
  fd = -1;
  if (rc != 0) return detail::errnoFailure(path + " yazılamadı", e);
  auto digest = hash.finish();
  if (!digest) return digest.failure();
  return Download{std::move(digest).value(), sink.received};
}

}  // namespace Updater
