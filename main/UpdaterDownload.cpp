// Blocking HTTPS downloads: the feed into memory, the package streamed into the update folder.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "Updater.hpp"

namespace Updater {

using detail::Free;

namespace {

std::string tooBig(uint64_t limit) {
  return "yanıt çok büyük (" + std::to_string(limit) + " bayttan fazla)";
}

// What the transfer hands its pieces to. `take` may throw: the exception is kept, the transfer
// stopped, and the exception thrown again once libcurl has returned.
struct Sink {
  Sink(std::function<void(const char*, size_t)> take, uint64_t limit) : take(std::move(take)), limit(limit) {}
  std::function<void(const char*, size_t)> take;
  uint64_t limit;
  uint64_t received = 0;
  bool over = false;
  std::exception_ptr error;
};

size_t receive(char* data, size_t size, size_t n, void* user) noexcept {
  auto* s = static_cast<Sink*>(user);
  size_t bytes = size * n;
  if (bytes > s->limit || s->received > s->limit - bytes) {
    s->over = true;
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    s->take(data, bytes);
  } catch (...) {
    s->error = std::current_exception();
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

// One GET whose body goes piece by piece to sink.take; throws unless the answer is a whole 200.
void get(const std::string& address, Sink& sink) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, Free<CURL, curl_easy_cleanup>> curl(curl_easy_init());
  if (!curl) throw std::runtime_error("HTTP istemcisi hazırlanamadı");
  char error[CURL_ERROR_SIZE] = "";
  setup(curl.get(), address, sink, error);
  CURLcode rc = curl_easy_perform(curl.get());
  if (sink.error) std::rethrow_exception(sink.error);
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED) throw std::runtime_error(tooBig(sink.limit));
  if (rc != CURLE_OK) throw std::runtime_error(*error ? error : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200)
    throw std::runtime_error("sunucu beklenmeyen bir yanıt verdi (HTTP " + std::to_string(status) + ")");
}

}  // namespace

std::string fetch(const std::string& address, size_t limit) {
  std::string body;
  Sink sink{[&body](const char* d, size_t n) { body.append(d, n); }, limit ? limit : UINT64_MAX};
  get(address, sink);
  return body;
}

uint64_t roomFor(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), dir);
  uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return std::min(packageLimit, free);
}

Download download(const std::string& address, const std::string& path, uint64_t limit) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path + " yazılamadı");
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  Sha256 hash;
  Sink sink{[&](const char* d, size_t n) {
              hash.add(d, n);
              while (n > 0) {
                ssize_t w = ::write(fd, d, n);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) throw std::system_error(w < 0 ? errno : EIO, std::generic_category(), path + " yazılamadı");
                d += w;
                n -= static_cast<size_t>(w);
              }
            },
            limit};
  get(address, sink);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) throw std::system_error(errno, std::generic_category(), path + " yazılamadı");
  return {hash.finish(), sink.received};
}

}  // namespace Updater
