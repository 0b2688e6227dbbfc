// Replacing a folder in one step: a copy built beside it, put on the disk, marked with its
// manifest, checked and traded with the folder in one rename.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Result.hpp"

namespace App {

// The mark written last into a copy of a folder: its version on the first line, then one line for
// each regular file ("f SIZE PATH") and symbolic link ("l PATH") below it, relative paths with "\\"
// and line feeds escaped. An older release's mark holds the version alone.
inline const std::string folderMark = ".tamam";
// The names beside a replaced folder: the copy being built, the folder a replacement keeps for a
// way back, and the bundle an older release's two-rename swap set aside.
inline const std::string stagingSuffix = ".yeni";
inline const std::string keptSuffix = ".onceki";
inline const std::string asideSuffix = ".eski";

// The manifest lines of the folder (without its mark), sorted; the failure names what could not be read.
Result<std::string> manifestOf(const std::string& folder);
// True when the folder's mark names `version` and carries a manifest that every entry matches
// (regular files of their sizes, links as links). A mark holding only the version is not enough.
bool folderComplete(const std::string& folder, const std::string& version);
// The folder's mark: none, or its version and whether a manifest follows.
struct FolderMark {
  std::string version;
  bool manifest = false;
};
std::optional<FolderMark> readFolderMark(const std::string& folder);

// The two paths trade places in one step (renameat2 RENAME_EXCHANGE). A file system that cannot
// do that is refused with a message that says so; nothing is moved.
Result<void> exchangeFolders(const std::string& a, const std::string& b);
// True for the errors of a file system without the one-step exchange.
bool noExchange(int err);
// The folder that holds `path` ("." for a bare name): the one to flush after a rename in it.
std::string parentOf(const std::string& path);
// fsync of the folder itself (its entries' names on the disk).
Result<void> flushFolder(const std::string& path);
// Removes the folder (or file) and everything below it; nothing there is success. The failure
// names the first entry that could not be removed and why.
Result<void> removeFolder(const std::string& path);

// How replaceFolder builds the copy and what it does with the folder it replaces.
struct FolderReplace {
  std::string target;   // the folder replaced; the copy is built at target + stagingSuffix
  std::string version;  // what the mark names
  // fills the empty staging folder (which does not exist yet when called)
  std::function<Result<void>(const std::string& staging)> fill;
  // keep the replaced folder at target + keptSuffix (an earlier one there goes before the copy
  // starts) instead of removing it
  bool keepOld = false;
  // on a file system without the one-step exchange, remove the target and rename the copy in
  // (a moment without the folder): only for a folder that every start rebuilds from its source
  bool gapAllowed = false;
};
// Asks the test hook (AppInternal.hpp) about `step` of replaceFolder (steps 1-8 below; a fill
// asks with numbers of its own from 11 on): the failure of an injected fault, else success.
Result<void> replaceStep(int step);
// Builds the copy beside the target, puts it on the disk, marks it with its manifest, checks it
// and trades places with the target in one step (a plain rename when there is no target yet);
// then removes or keeps the replaced folder. A failure of kind Kind::notPlaced came before the copy
// went in: the target is untouched and the copy (if any) at target + stagingSuffix for the caller to
// clean up; any other failure leaves the new folder in place.
Result<void> replaceFolder(const FolderReplace& how);

}  // namespace App
