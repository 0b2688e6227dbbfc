// Any content of the user settings file: the reader never misbehaves, and the window frame made
// from "pencereBoyutu" always lies inside the screen's usable area.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Defaults.hpp"
#include "ScreenList.hpp"
#include "ShellText.hpp"

namespace {
char dir[] = "/dev/shm/rare-fuzz-defaults-XXXXXX";
}

// The settings file lives in a memory-backed folder of this run, removed at exit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!::mkdtemp(dir)) std::abort();
  ::setenv("XDG_CONFIG_HOME", dir, 1);
  std::string folder = std::string(dir) + "/BorvekRare";
  if (::mkdir(folder.c_str(), 0700) != 0) std::abort();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(Defaults::path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)Defaults::getBool("girisOgesiSoruldu");
  auto size_ = Defaults::getString("pencereBoyutu");
  const ScreenList::Rect area{0, 27, 1920, 1053};
  auto r = ShellText::fit(area, size_);
  if (!(r.width > 0 && r.height > 0 && r.width <= area.width && r.height <= area.height && r.x >= area.x &&
        r.y >= area.y && r.x + r.width <= area.x + area.width + 1e-6 && r.y + r.height <= area.y + area.height + 1e-6))
    __builtin_trap();
  return 0;
}
