// The till's continuous backup to a folder the owner chooses (a second disk, a USB stick, a share):
// base backups and the database's write-ahead log through pgBackRest, encrypted with a key kept in
// the Secret Service; the restore on a new PC; the weekly restore drill. The stack hands it the
// cluster and starts it after the boot; the window side sets the target and shows the status.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "AppProc.hpp"
#include "Result.hpp"

namespace Backup {

// `borvek-rare --geri-yukle FOLDER [--zaman "YYYY-MM-DD HH:MM"]`: restores the backup in FOLDER
// into this account's data folder (the recovery key from the terminal or standard input).
inline const std::string restoreFlag = "--geri-yukle";
int restoreMain(int argc, char** argv);
// `borvek-rare --kurtarma-anahtari`: prints the recovery key of this till to the terminal.
inline const std::string keyFlag = "--kurtarma-anahtari";
int keyMain();

// The settings key of the target folder in defaults.ini.
inline const std::string targetKey = "yedekKlasoru";

// What the backup needs of the cluster; the stack fills it in.
struct Cluster {
  std::string pgBin;     // the database tools
  std::string pgData;    // the cluster folder
  int port = 0;          // its port (also the name of its private socket)
  std::string password;  // the superuser's password (PGPASSWORD of the tool, never on a command line)
};

// The private socket folder (0700, in the data folder) the cluster also listens on, for the
// backup tool; made here when missing.
std::string socketDir();
// The server's options the backup adds to the till's: the private socket and log archiving.
std::string serverOptions();
// The server's environment: the backup key for the archiving tool (made at the first call).
App::Result<App::Env> serverEnv();

// After a successful boot: points the cluster's archiving at the target (or nowhere), and starts
// the backup's threads: the log's sub-second shipping, backups, drills, the target's watch.
void start(const Cluster& cluster);
// Before the database stops; the threads end and nothing is started again.
void stop();

// What the tray shows.
struct Status {
  bool configured = false;                                          // a target was chosen
  bool present = false;                                             // it is there now
  std::optional<std::chrono::system_clock::time_point> lastBackup;  // the newest piece on the target
  std::optional<std::chrono::system_clock::time_point> lastDrill;   // the last drill that passed
  std::string target;
};
Status status();
// "Son yedek: 14:02 · doğrulandı: dün" (or "Yedekleme kapalı", "Yedek hedefi yok (…)").
std::string statusLine();

// The owner chose `folder`: it becomes the target and the first full backup runs (blocks; never on
// the main thread). `progress` gets the share done (0..1) from time to time. The result is the
// recovery key when it has not yet been shown to the owner (shown once), or "".
App::Result<std::string> setTarget(const std::string& folder, const std::function<void(double)>& progress);
// The recovery key that has not been shown yet (a target set from defaults.ini), taken once.
std::optional<std::string> takeUnshownKey();
// This till's recovery key, from the Secret Service.
App::Result<std::string> recoveryKey();
// The recovery key as a raw ESC/POS receipt for the receipt printer.
std::string keyReceipt(const std::string& keyText);
// The drill now, on demand (blocks; never on the main thread).
App::Result<void> drillNow();

}  // namespace Backup
