// Stale lock files of the database cluster: a power cut leaves postmaster.pid behind, and after the
// reboot its number may belong to any other process of the cashier, which keeps PostgreSQL from
// starting at all.
#include <dirent.h>

#include <charconv>
#include <filesystem>

#include "StackInternal.hpp"

namespace fs = std::filesystem;

namespace Stack {
namespace {

std::string normal(const std::string& path) {
  std::string p = fs::path(path).lexically_normal().string();
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  return p;
}

bool isServerProgram(const PidOwner& o) {
  if (!o.exe.empty()) {
    std::string name = fs::path(o.exe).filename().string();
    return name == "postgres" || name == "postmaster";
  }
  return o.comm == "postgres" || o.comm == "postmaster";
}

// The data folder of a server: its -D argument when absolute, else its working folder.
std::string dataFolder(const PidOwner& o) {
  for (size_t i = 0; i < o.cmdline.size(); ++i) {
    std::string_view a = o.cmdline[i];
    std::string d;
    if (a == "-D" && i + 1 < o.cmdline.size())
      d = o.cmdline[i + 1];
    else if (a.starts_with("-D") && a.size() > 2)
      d = std::string(a.substr(2));
    if (!d.empty() && d.front() == '/') return d;
  }
  return o.cwd;
}

std::string link(const std::string& path) {
  std::error_code ec;
  auto t = fs::read_symlink(path, ec);
  return ec ? std::string() : t.string();
}

// Some PostgreSQL process of ours still works in the cluster folder (say a backend whose
// server was killed): then PostgreSQL itself must judge the lock file.
bool clusterBusy(const std::string& cluster) {
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  bool busy = false;
  while (dirent* e = ::readdir(d)) {
    long pid = 0;
    std::string_view n = e->d_name;
    if (std::from_chars(n.data(), n.data() + n.size(), pid).ec != std::errc() || pid <= 0) continue;
    PidOwner o = pidOwner(pid);
    if (o.alive && isServerProgram(o) && !o.cwd.empty() && normal(o.cwd) == cluster) busy = true;
  }
  ::closedir(d);
  return busy;
}

}  // namespace

std::optional<long> lockPid(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  long pid = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), pid);
  if (ec != std::errc() || pid <= 0) return std::nullopt;
  for (; end != first.data() + first.size(); ++end)
    if (*end != ' ' && *end != '\r' && *end != '\t') return std::nullopt;
  return pid;
}

bool lockIsStale(bool portOpen, std::optional<long> pid, const PidOwner& owner, bool busy,
                 const std::vector<std::string>& cluster) {
  if (portOpen || busy) return false;
  if (!pid || !owner.alive || !isServerProgram(owner)) return true;
  std::string dir = dataFolder(owner);
  if (dir.empty()) return false;
  for (const auto& c : cluster)
    if (normal(dir) == normal(c)) return false;
  return true;
}

PidOwner pidOwner(long pid) {
  PidOwner o;
  const std::string base = "/proc/" + std::to_string(pid);
  // A process that has ended but is not yet reaped (a zombie) holds no lock: it is gone.
  std::string stat = App::readFile(base + "/stat").value_or("");
  auto close = stat.rfind(')');
  o.alive = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
  if (!o.alive) return o;
  o.exe = link(base + "/exe");
  o.cwd = link(base + "/cwd");
  o.comm = App::trim(App::readFile(base + "/comm").value_or(""));
  std::string cmd = App::readFile(base + "/cmdline").value_or("");
  for (size_t from = 0; from < cmd.size();) {
    size_t end = cmd.find('\0', from);
    if (end == std::string::npos) end = cmd.size();
    o.cmdline.push_back(cmd.substr(from, end - from));
    from = end + 1;
  }
  return o;
}

bool clusterInUse() {
  std::error_code ec;
  return clusterBusy(normal(fs::weakly_canonical(pgData(), ec).string()));
}

bool setAsideStaleLock() {
  const std::string lock = pgData() + "/postmaster.pid";
  auto text = App::readFile(lock);
  if (!text) return false;
  std::error_code ec;
  std::string resolved = fs::weakly_canonical(pgData(), ec).string();
  auto pid = lockPid(*text);
  PidOwner owner = pid ? pidOwner(*pid) : PidOwner{};
  if (!lockIsStale(portOpen(pgPort), pid, owner, clusterBusy(normal(resolved)), {pgData(), resolved})) return false;
  std::string aside = App::support() + "/postmaster.pid.bayat-" + App::stamp14();
  fs::rename(lock, aside, ec);
  std::string who = !pid ? "okunamadı" : std::to_string(*pid) + ": " + (owner.alive ? owner.comm : "süreç yok");
  if (ec) {
    App::log("PostgreSQL kilit dosyası bayat (pid " + who + ") ama kenara alınamadı: " + ec.message());
    return false;
  }
  App::log("PostgreSQL kilit dosyası bayat (pid " + who + "), kenara alındı: " + aside);
  return true;
}

}  // namespace Stack
