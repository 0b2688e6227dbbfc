// The backup's window side: the tray's folder chooser with the first full backup's progress, the
// recovery key shown once (and printed on the receipt printer when the owner asks), the drill on
// demand. The work itself is the core's Backup unit, run off the main thread.
#pragma once

namespace BackupUi {

// "Yedekleme…": the owner chooses the target folder; the first full backup runs with its progress.
void choose();
// "Yedeği şimdi doğrula": the drill now, its result in a dialog.
void drill();
// A recovery key nobody has seen yet (a target set in defaults.ini) is shown as soon as the first
// backup has made it: the window side looks every few seconds.
void watchPendingKey();

}  // namespace BackupUi
