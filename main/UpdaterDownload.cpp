// Blocking HTTPS downloads of the feed and the package.
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "Updater.hpp"

namespace Updater {

using detail::Free;

std::string fetch(const std::string& address, size_t limit) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, Free<CURL, curl_easy_cleanup>> curl(curl_easy_init());
  if (!curl) throw std::runtime_error("HTTP istemcisi hazırlanamadı");
  CURL* c = curl.get();

  struct Sink {
    CURL* curl;
    std::string body;
    size_t limit;
    bool tooBig = false;
  } sink{c, {}, limit};
  auto write = +[](char* data, size_t size, size_t n, void* user) -> size_t {
    auto* s = static_cast<Sink*>(user);
    size_t bytes = size * n;
    if (s->limit && s->body.size() + bytes > s->limit) {
      s->tooBig = true;
      return 0;
    }
    if (s->body.empty()) {
      // a package is large: one buffer of the announced size instead of repeated growth
      curl_off_t announced = -1;
      if (curl_easy_getinfo(s->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
          (!s->limit || static_cast<size_t>(announced) <= s->limit))
        s->body.reserve(static_cast<size_t>(announced));
    }
    s->body.append(data, bytes);
    return bytes;
  };
  char error[CURL_ERROR_SIZE] = "";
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
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // the system's certificate store, or the one the standard variables name
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(c, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(c, CURLOPT_CAPATH, d);

  CURLcode rc = curl_easy_perform(c);
  if (sink.tooBig) throw std::runtime_error("yanıt çok büyük (" + std::to_string(limit) + " bayttan fazla)");
  if (rc != CURLE_OK) throw std::runtime_error(*error ? error : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200)
    throw std::runtime_error("sunucu beklenmeyen bir yanıt verdi (HTTP " + std::to_string(status) + ")");
  return std::move(sink.body);
}

}  // namespace Updater
