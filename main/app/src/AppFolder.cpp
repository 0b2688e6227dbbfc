// Replacing a folder that must never be half there: the new one is built beside it, put on the
// disk, marked with the list of what it holds, checked against that list and traded with the old
// one in one step. The till's bundle and the application files in the data folder go this way.
#include "AppFolder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "App.hpp"
#include "AppInternal.hpp"

namespace fs = std::filesystem;

namespace App {

namespace {

// Keeps each manifest entry on one line: a name made of a, line feed, b is written as a\nb, and a
// real backslash is doubled so that unescaped can tell the two apart.
std::string escaped(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Reverses escaped. A backslash at the end or before another character is something escaped never
// writes, so it gives none and folderComplete rejects the mark.
std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    if (text[i] == '\\')
      out += '\\';
    else if (text[i] == 'n')
      out += '\n';
    else
      return std::nullopt;
  }
  return out;
}

// Removes `p` and what is below it; the first entry that stayed goes into `first` with its reason.
bool removeTree(const fs::path& p, std::optional<std::string>& first) {
  auto note = [&](const fs::path& at, std::error_code ec) {
    if (!first) first = at.string() + ": " + ec.message();
    return false;
  };
  std::error_code ec;
  // Looks at the entry itself, so a symbolic link is removed as a link and the folder it points to
  // is left alone.
  auto st = fs::symlink_status(p, ec);
  // Tested before ec, because a missing path can set ec as well, and here it counts as success.
  if (st.type() == fs::file_type::not_found) return true;
  if (ec) return note(p, ec);
  bool ok = true;
  if (st.type() == fs::file_type::directory) {
    // The names are gathered before anything is removed, so the iterator never walks a folder that
    // is changing under it.
    std::vector<fs::path> entries;
    fs::directory_iterator it(p, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
    if (ec) ok = note(p, ec);
    // The recursive call stands left of && so that the remaining entries are still removed after
    // one has failed.
    for (const auto& e : entries) ok = removeTree(e, first) && ok;
  }
  if (!ok) return false;  // a folder with entries left cannot go
  // A false result without an error means the entry had already gone, which is also success.
  if (!fs::remove(p, ec) && ec) return note(p, ec);
  return true;
}

// ::syncfs or ::fsync on the file or folder at `path`.
Result<void> flushWith(const std::string& path, int (*sync)(int)) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoFailure(path + " açılamadı", errno);
  int rc = sync(fd);
  // Saved before close, which may overwrite errno.
  int e = errno;
  ::close(fd);
  if (rc != 0) return errnoFailure(path + " diske yazılamadı", e);
  return {};
}

Result<void> writeMark(const std::string& folder, const std::string& text) {
  const std::string mark = folder + "/" + folderMark;
  int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errnoFailure(mark + " yazılamadı", errno);
  size_t done = 0;
  // write may take only part of the text or be interrupted by a signal, so it continues from done
  // until everything is written or a real error stops it.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == text.size() && ::fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  if (!ok) return errnoFailure(mark + " yazılamadı", e);
  // The fsync above covers the mark's contents; its name is an entry of the folder, which needs
  // its own.
  return flushWith(folder, ::fsync);
}

Failure exchangeFailure(const std::string& a, const std::string& b, int err) {
  if (noExchange(err))
    return technical("bu dosya sistemi klasörleri tek adımda değiştiremiyor (" + std::generic_category().message(err) +
                     "): " + a);
  return errnoFailure(a + " ile " + b + " yer değiştiremedi", err);
}

}  // namespace

std::string parentOf(const std::string& path) {
  std::string p = fs::path(path).parent_path().string();
  return p.empty() ? "." : p;
}

// ENOSYS means the kernel lacks the call; the others are how a file system turns down the flag.
// Errors such as EACCES or ENOENT are not in the list, so they never lead replaceFolder to its
// fallback with a gap.
bool noExchange(int err) {
  return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}

Result<std::string> manifestOf(const std::string& folder) {
  std::vector<std::string> lines;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(folder);
    // Compares the whole relative path, so only the mark at the top is left out; sub/.tamam would
    // be listed like any other file.
    if (rel == folderMark) continue;
    auto st = it->symlink_status(ec);
    if (ec) break;
    // Folders get no line of their own, and links to folders are listed but not entered, the
    // iterator's default.
    if (st.type() == fs::file_type::symlink) {
      lines.push_back("l " + escaped(rel.generic_string()));
    } else if (st.type() == fs::file_type::regular) {
      auto size = it->file_size(ec);
      if (ec) break;
      lines.push_back("f " + std::to_string(size) + " " + escaped(rel.generic_string()));
    }
  }
  if (ec) return technical(folder + " okunamadı: " + ec.message());
  // Directory order is arbitrary; sorting gives the same text for the same contents. The order is
  // that of text, so "f 10 a" comes before "f 9 b".
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::optional<FolderMark> readFolderMark(const std::string& folder) {
  auto text = readFile(folder + "/" + folderMark);
  if (!text) return std::nullopt;
  size_t end = text->find('\n');
  // The line feed decides: "1.2" is a version alone, while "1.2\n" counts as having a manifest,
  // even an empty one.
  if (end == std::string::npos) return FolderMark{*text, false};
  return FolderMark{text->substr(0, end), true};
}

// Goes from the list to the folder, checking the type of each listed entry and the size of each
// file; contents are not compared.
bool folderComplete(const std::string& folder, const std::string& version) {
  auto text = readFile(folder + "/" + folderMark);
  if (!text) return false;
  size_t at = text->find('\n');
  if (at == std::string::npos || text->substr(0, at) != version) return false;
  std::string_view rest = std::string_view(*text).substr(at + 1);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    if (end == std::string_view::npos) return false;  // cut short
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    std::error_code ec;
    if (line.starts_with("l ")) {
      auto name = unescaped(line.substr(2));
      if (!name || fs::symlink_status(fs::path(folder) / *name, ec).type() != fs::file_type::symlink) return false;
    } else if (line.starts_with("f ")) {
      line.remove_prefix(2);
      // The first space ends the size, so the path may contain spaces: "12 my file" gives 12 and
      // "my file".
      size_t space = line.find(' ');
      if (space == std::string_view::npos) return false;
      auto name = unescaped(line.substr(space + 1));
      if (!name) return false;
      const fs::path file = fs::path(folder) / *name;
      if (fs::symlink_status(file, ec).type() != fs::file_type::regular) return false;
      // ec is read after file_size has set it, so a file whose size cannot be read fails the
      // check.
      if (std::to_string(fs::file_size(file, ec)) != line.substr(0, space) || ec) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Both paths must exist and lie on the same file system, as the kernel requires for an exchange.
Result<void> exchangeFolders(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  return exchangeFailure(a, b, errno);
}

Result<void> flushFolder(const std::string& path) {
  return flushWith(path, ::fsync);
}

Result<void> removeFolder(const std::string& path) {
  std::optional<std::string> first;
  if (removeTree(path, first)) return {};
  return technical(first.value_or(path));
}

Result<void> replaceStep(int step) {
  if (auto& fault = state().replaceFault; fault && fault(step))
    return technical("adım " + std::to_string(step) + " yapılamadı");
  return {};
}

namespace {

Result<void> gone(const std::string& path) {
  if (auto removed = removeFolder(path); !removed)
    return technical(path + " silinemedi: " + removed.failure().logged());
  return {};
}

Failure notPlaced(Failure f) {
  f.kind = Kind::notPlaced;
  return f;
}

// Steps 1 to 5 of replaceFolder: the checked copy at the staging name.
Result<void> buildCopy(const FolderReplace& how, const std::string& staging, const std::string& old) {
  Result<void> done;
  // what an earlier, interrupted attempt left
  if (done = replaceStep(1); !done) return done;
  if (done = gone(staging); !done) return done;
  // An earlier kept folder goes now, so that the name is free for the rename at the end of
  // replaceFolder.
  if (how.keepOld)
    if (done = gone(old); !done) return done;

  if (done = replaceStep(2); !done) return done;
  if (done = how.fill(staging); !done) return done;

  if (done = replaceStep(3); !done) return done;
  // One syncfs covers everything fill wrote. It has to come before the mark, or a power cut could
  // leave a marked copy whose files never reached the disk.
  if (done = flushWith(staging, ::syncfs); !done) return done;

  if (done = replaceStep(4); !done) return done;
  auto manifest = manifestOf(staging);
  if (!manifest) return manifest.failure();
  if (done = writeMark(staging, how.version + "\n" + manifest.value()); !done) return done;

  if (done = replaceStep(5); !done) return done;
  // Reads the mark back and compares it with the staging folder, so a copy that does not match its
  // own list never reaches the swap.
  if (!folderComplete(staging, how.version)) return technical("kopya listesiyle uyuşmuyor: " + staging);
  return {};
}

}  // namespace

Result<void> replaceFolder(const FolderReplace& how) {
  const std::string& target = how.target;
  // The suffixes are appended to the text, so /a/b gives /a/b.yeni in the same parent. That keeps
  // the renames within one folder, and one flush of parent covers them.
  const std::string staging = target + stagingSuffix, old = target + keptSuffix, parent = parentOf(target);
  if (auto built = buildCopy(how, staging, old); !built) return notPlaced(built.failure());
  Result<void> done;
  if (done = replaceStep(6); !done) return notPlaced(done.failure());
  // `replaced`: the old folder is at the staging name now, for step 8
  bool replaced = present(target);
  // After the exchange the staging name holds the old folder, and the target name has not been
  // missing at any moment.
  if (replaced && ::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, staging.c_str(), RENAME_EXCHANGE) != 0) {
    int e = errno;
    if (!how.gapAllowed || !noExchange(e)) return notPlaced(exchangeFailure(target, staging, e));
    // no one-step exchange here: the folder is gone for a moment (its next start rebuilds it)
    if (done = gone(target); !done) return notPlaced(done.failure());
    // The target name is free now, so the plain rename below puts the copy in, as for a first
    // installation, and there is no old folder left to keep or remove.
    replaced = false;
  }
  if (!replaced && ::rename(staging.c_str(), target.c_str()) != 0)
    return notPlaced(errnoFailure(staging + " yerine konamadı", errno));

  // From here on failures are returned without notPlaced, which tells the caller that the new
  // folder is already in.
  if (done = replaceStep(7); !done) return done;
  // The swap must be on the disk before the old folder is touched; otherwise a power cut could
  // bring back the old names after the old contents were removed.
  if (done = flushFolder(parent); !done) return done;

  if (!replaced) return {};
  if (done = replaceStep(8); !done) return done;
  if (!how.keepOld) return gone(staging);
  if (::rename(staging.c_str(), old.c_str()) != 0)
    return errnoFailure(staging + " " + old + " olarak saklanamadı", errno);
  // Makes the second rename durable too, so the kept folder is found under its own name after a
  // power cut.
  return flushFolder(parent);
}

}  // namespace App
