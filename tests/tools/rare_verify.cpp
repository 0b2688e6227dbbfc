// Verifies an update package the way the till does, and tells how long it took and how much memory
// the process needed at most.
//   rare_verify file KEY.pem PACKAGE SIGNATURE-FILE [ROUNDS]
//     hashes the package file piece by piece, as a download does, and checks the signature
//   rare_verify url KEY.pem ADDRESS SIGNATURE-FILE FOLDER
//     downloads the package into FOLDER/paket.zip (hashed as it arrives) and checks the signature
// Prints "ok" or "REDDEDİLDİ", then "seconds S" (the best of ROUNDS, default 5) and "peak KB"
// (VmHWM). Exit status 0 only when the signature is valid.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "App.hpp"
#include "UpdaterInternal.hpp"

namespace {

// The digest of a file read in pieces of the size libcurl hands a download at most (16 KiB).
std::optional<std::string> digestOf(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Updater::Sha256 hash;
  std::vector<char> buf(CURL_MAX_WRITE_SIZE);
  bool added = true;
  for (ssize_t n; added && (n = ::read(fd, buf.data(), buf.size())) > 0;)
    added = hash.add(buf.data(), static_cast<size_t>(n)).ok();
  ::close(fd);
  auto digest = hash.finish();
  if (!added || !digest) return std::nullopt;
  return digest.value();
}

long peakKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: rare_verify file|url KEY.pem PACKAGE|ADDRESS SIGNATURE-FILE [ROUNDS|FOLDER]\n");
    return 2;
  }
  std::string mode = argv[1];
  auto key = App::readFile(argv[2]);
  auto sig = App::readFile(argv[4]);
  if (!sig) return 2;
  std::string signature = App::trim(*sig);
  using Clock = std::chrono::steady_clock;
  double best = 1e9;
  bool ok = false;
  if (mode == "file") {
    int rounds = argc > 5 ? std::atoi(argv[5]) : 5;
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      auto digest = digestOf(argv[3]);
      if (!digest) return 2;
      ok = Updater::verifyDigest(key, *digest, signature).ok();
      best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
  } else if (mode == "url" && argc > 5) {
    std::string folder = argv[5];
    auto t0 = Clock::now();
    auto got = Updater::download(argv[3], folder + "/paket.zip", Updater::packageLimits());
    if (!got) {
      std::fprintf(stderr, "%s\n", got.failure().message.c_str());
      return 2;
    }
    ok = Updater::verifyDigest(key, got.value().digest, signature).ok();
    best = std::chrono::duration<double>(Clock::now() - t0).count();
  } else {
    return 2;
  }
  std::printf("%s\nseconds %.4f\npeak %ld\n", ok ? "ok" : "REDDEDİLDİ", best, peakKb());
  return ok ? 0 : 1;
}
