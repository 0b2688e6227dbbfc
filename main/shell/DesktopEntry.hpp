// The till in the desktop's application list when it runs from a bundle the package did not
// install: a user desktop entry ($XDG_DATA_HOME/applications/<appId>.desktop, the package's id)
// whose Exec starts this bundle's program. It is written only where no system entry of that id
// exists, and an entry the till wrote goes again once the package brings its own (the user's entry
// would hide the package's). An entry of that name the till did not write is left alone.
#pragma once

#include <string>
#include <vector>

#include "Result.hpp"

namespace DesktopEntry {

// The entry's text for the bundle's program and its icon file.
std::string entry(const std::string& program, const std::string& icon);

enum class Change { none, written, removed };

// Brings userDir/applications/<appId>.desktop in line: written (or rewritten for a bundle that
// moved) when none of systemDirs/applications holds the id, removed when one does and the user's
// entry is the till's own. A failure's detail is the system's reason.
App::Result<Change> ensure(const std::string& userDir, const std::vector<std::string>& systemDirs,
                           const std::string& appId, const std::string& program, const std::string& icon);

// The same for this user's data folders ($XDG_DATA_HOME, $XDG_DATA_DIRS).
App::Result<Change> ensure(const std::string& appId, const std::string& program, const std::string& icon);

}  // namespace DesktopEntry
