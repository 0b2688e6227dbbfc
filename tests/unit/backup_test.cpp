// The backup's rules: the recovery key's form, the tool's configuration, the target found under
// another mount path, the schedule, when a piece of log is closed, the away warning, the tray's line
// and what is kept across starts.
#include <gtest/gtest.h>

#include "BackupInternal.hpp"

namespace {

using namespace std::chrono_literals;
using Backup::Time;

// Turns whole seconds into a time point, so that the cases can count in small numbers: at(86400)
// lies exactly one day after at(0).
Time at(long long seconds) {
  return Time(std::chrono::seconds(seconds));
}

TEST(BackupKey, Base32GroupedAndTypedBack) {
  // RFC 4648's test vector, and a 32-byte key: 52 characters, 13 groups of four
  EXPECT_EQ(Backup::base32("foobar"), "MZXW6YTBOI");
  // 32 bytes are 256 bits, and at five bits a character that rounds up to 52. The short vector
  // shows that the '=' padding is left off: "foobar" gives ten characters and nothing after them.
  std::string raw(32, '\xA5');
  std::string pass = Backup::base32(raw);
  ASSERT_EQ(pass.size(), 52u);
  std::string shown = Backup::keyText(pass);
  // 13 groups need 12 dashes between them; a dash after the last group would make the text 65 long
  // instead of 64.
  EXPECT_EQ(shown.size(), 52u + 12u);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '-'), 12);
  struct Case {
    std::string typed;
    std::optional<std::string> key;
  } cases[] = {
      {shown, pass},
      {" " +
           [&] {
             // Stands for a key typed in small letters; with the space before it and the newline
             // after it, normalizeKey still has to arrive at the same 52 characters as the printed
             // form.
             std::string s = shown;
             for (auto& c : s) c = static_cast<char>(std::tolower(c));
             return s;
           }() +
           "\n",
       pass},
      {pass.substr(0, 51), std::nullopt},        // one short
      {pass + "A", std::nullopt},                // one long
      {pass.substr(0, 51) + "1", std::nullopt},  // not of the alphabet (1 is not base32)
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Backup::normalizeKey(c.typed), c.key) << c.typed;
}

// The printed key is read back by hand on a new PC: every character of it reaches the paper as
// text, after the printer's commands, which keep their zero bytes (bold off, the cut).
TEST(BackupKey, ReceiptCarriesTheWholeKey) {
  // The key is spelled out here so that the line breaks can be compared letter by letter: four
  // groups to a line make three full lines and leave the thirteenth group alone on the fourth.
  const std::string shown = Backup::keyText("NEIUMMH7LZ2LRZZR6ERWHIKHEJ42KHZRW3RGDLCX7VJIODSQWP6Q");
  const std::string r = Backup::keyReceipt(shown);
  using namespace std::string_literals;
  // The literal is cut after \x1b because a hex escape swallows every hex digit that follows, and
  // E is one. The s suffix keeps the zero byte, where a plain C string would end and the search
  // would pass without seeing the key.
  EXPECT_NE(r.find("KURTARMA ANAHTARI\x1b"
                   "E\x00\n\nNEIU-MMH7-LZ2L-RZZR\n6ERW-HIKH-EJ42-KHZR\n"
                   "W3RG-DLCX-7VJI-ODSQ\nWP6Q\n"s),
            std::string::npos);
  EXPECT_TRUE(r.ends_with("\x1dV\x42\x00"s));
}

TEST(BackupConfig, CarriesNoSecretAndBoundsTheKeptLog) {
  // The braces fill the fields by position, so two paths swapped here would still compile; the
  // lines looked for below would then miss. A disk of 64 GiB has to give the 256MiB that the text
  // shows.
  Backup::Config c{"/media/kasa/yedek/borvek-yedek",          "/home/k/.local/share/BorvekRare/pgdata",
                   "/home/k/.local/share/BorvekRare/pgsoket", 5437,
                   "/home/k/.local/share/BorvekRare/yedek",   Backup::queueMax(64ull << 30)};
  std::string text = Backup::configText(c);
  // The wanted texts end with their newline, so a value with something added to its end does not
  // match.
  for (const char* line : {"repo1-path=/media/kasa/yedek/borvek-yedek\n", "repo1-cipher-type=aes-256-cbc\n",
                           "archive-async=n\n", "archive-push-queue-max=256MiB\n",
                           "pg1-socket-path=/home/k/.local/share/BorvekRare/pgsoket\n", "pg1-port=5437\n", "[kasa]\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // The file names the cipher but must not hold its key, so even the setting's name may not
  // appear.
  EXPECT_EQ(text.find("cipher-pass"), std::string::npos);
  // a quarter of the disk's reserve, never less than 64 MiB: well below the reserve itself
  for (uint64_t total : {8ull << 30, 64ull << 30, 2ull << 40}) {
    // The floor of 64 MiB times four is 256 MiB, hence the second value in the max: on a small
    // disk the floor may be more than a quarter of the reserve, and that is allowed.
    EXPECT_LE(Backup::queueMax(total) * 4, std::max<uint64_t>(App::diskReserve(total), 256ull << 20));
    EXPECT_GE(Backup::queueMax(total), 64ull << 20);
  }
  // The path ends up on a line of the configuration, where a newline would turn the rest of it
  // into a setting of its own. A relative path is refused too, while a space is fine.
  EXPECT_FALSE(Backup::usablePath("/media/x\nrepo1-path=/"));
  EXPECT_FALSE(Backup::usablePath("göreli/yol"));
  EXPECT_TRUE(Backup::usablePath("/media/kasa/YEDEK 1"));
}

TEST(BackupConfig, ArchiveCommandQuotesPaths) {
  // Inside single quotes the shell knows no escape, so a quote in the path closes the quoting,
  // adds an escaped quote and opens it again: o'k becomes o'\''k. The %p stays as it is, for
  // PostgreSQL to fill in.
  EXPECT_EQ(Backup::archiveCommand("/home/o'k/yedek/pgbackrest.conf"),
            "'/usr/bin/pgbackrest' --config='/home/o'\\''k/yedek/pgbackrest.conf' --stanza=kasa archive-push \"%p\"");
}

TEST(BackupTarget, FoundUnderAnotherMountPath) {
  // the stick was chosen at /media/kasa/STICK/yedek; now it is mounted at /mnt/usb, and a bind
  // mount shows only its "yedek" folder at /srv/y
  const std::string info =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "40 22 8:17 / /mnt/usb rw,nosuid - vfat /dev/sdb1 rw\n"
      "41 22 8:17 /yedek /srv/y rw - vfat /dev/sdb1 rw\n"
      "42 22 0:50 / /media/kasa/b\\040c rw - tmpfs tmpfs rw\n";
  auto mounts = Backup::parseMounts(info);
  ASSERT_EQ(mounts.size(), 4u);
  // The mount table writes a space as the octal \040, which has to be decoded before the point can
  // be compared with a real path.
  EXPECT_EQ(mounts[3].point, "/media/kasa/b c");
  // Both "/" and "/mnt/usb" contain this path; the deeper mount has to win, or the place inside
  // the file system would come out wrong.
  auto m = Backup::mountOf(mounts, "/mnt/usb/yedek");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->point, "/mnt/usb");
  EXPECT_EQ(Backup::insideFs(*m, "/mnt/usb/yedek"), "/yedek");
  auto c = Backup::candidates(mounts, "/media/kasa/STICK/yedek", "/yedek");
  EXPECT_EQ(c.front(), "/media/kasa/STICK/yedek");
  // The first is the mount point plus /yedek. The second mount already shows the folder /yedek
  // itself, so there the mount point alone is the target.
  for (const char* want : {"/mnt/usb/yedek", "/srv/y"}) EXPECT_NE(std::find(c.begin(), c.end(), want), c.end()) << want;
}

TEST(BackupSchedule, FullWeeklySmallerDailyAndAfterAnAbsence) {
  Backup::Info none;
  Backup::Info recent;
  recent.lastFull = at(1000000);
  recent.lastBackup = at(1000000);
  struct Case {
    const char* what;
    // A reference, so the two infos above have to outlive the table.
    const Backup::Info& info;
    Time now;
    bool cameBack;
    Backup::Due due;
  } cases[] = {
      {"no backup yet", none, at(0), false, Backup::Due::full},
      {"an hour after", recent, at(1000000 + 3600), false, Backup::Due::none},
      {"the target came back", recent, at(1000000 + 3600), true, Backup::Due::incr},
      {"a day after", recent, at(1000000 + 86400), false, Backup::Due::incr},
      {"a week after", recent, at(1000000 + 7 * 86400), false, Backup::Due::full},
  };
  // After a week a smaller backup would be due as well, and the full one takes precedence. An hour
  // is too soon by itself, but the same hour with cameBack set asks for a smaller one.
  for (const auto& c : cases) EXPECT_EQ(Backup::backupDue(c.info, c.now, c.cameBack), c.due) << c.what;
  EXPECT_TRUE(Backup::drillDue(std::nullopt, at(0)));
  // The week's limit is inclusive: six days are too few, exactly seven are enough. With no earlier
  // drill one is due at once.
  EXPECT_FALSE(Backup::drillDue(at(0), at(6 * 86400)));
  EXPECT_TRUE(Backup::drillDue(at(0), at(7 * 86400)));
}

TEST(BackupShip, OnePieceOfLogInFlight) {
  // PostgreSQL's segment names have a fixed width and start with the timeline, so comparing them
  // as text gives their order: ...06 follows ...05, and a name of timeline 2 follows both.
  const std::string seg5 = "000000010000000000000005", seg6 = "000000010000000000000006";
  struct Case {
    const char* what;
    bool changed;
    std::chrono::milliseconds since;
    std::string pending, archived;
    bool close;
  } cases[] = {
      {"nothing written", false, 5s, "", seg5, false},
      {"written, first piece", true, 600ms, "", "", true},
      {"written, too soon after the last close", true, 300ms, "", seg5, false},
      {"the piece closed last is archived", true, 600ms, seg5, seg5, true},
      {"a later piece is archived", true, 600ms, seg5, seg6, true},
      {"the piece closed last is still on its way", true, 3s, seg6, seg5, false},
      {"a later timeline's piece is archived", true, 600ms, seg6, "000000020000000000000001", true},
      {"the archiver's figures started again", true, 3s, seg6, "", false},
      {"waited ten seconds for it", true, 10s, seg6, "", true},
      {"waited, but nothing written", false, 20s, seg6, seg5, false},
  };
  // An empty archived name with a piece pending does not count as arrived: after 3 s the answer is
  // still no, and at 10 s the wait is given up. Without a change nothing is closed, however long
  // it has been.
  for (const auto& c : cases) EXPECT_EQ(Backup::closeNow(c.changed, c.since, c.pending, c.archived), c.close) << c.what;
}

TEST(BackupAway, OneWarningADayAtMost) {
  Backup::AwayWarn w;
  // The first look that finds the target away starts the day and does not warn; the warning comes
  // at 86400 s exactly, not a second earlier.
  EXPECT_FALSE(w.look(false, at(0)));
  EXPECT_FALSE(w.look(false, at(86399)));
  EXPECT_TRUE(w.look(false, at(86400)));
  EXPECT_FALSE(w.look(false, at(86401)));
  EXPECT_FALSE(w.look(false, at(2 * 86400 - 1)));
  EXPECT_TRUE(w.look(false, at(2 * 86400)));
  // back for a moment, away again: the day starts over, and the last warning still counts
  EXPECT_FALSE(w.look(true, at(2 * 86400 + 10)));
  // The last warning is a day old by now, but this look begins a new absence, so a full day has to
  // pass again: the next warning comes at 4 * 86400.
  EXPECT_FALSE(w.look(false, at(3 * 86400)));
  EXPECT_FALSE(w.look(false, at(3 * 86400 + 86399)));
  EXPECT_TRUE(w.look(false, at(4 * 86400)));
}

TEST(BackupStatus, TrayLine) {
  // The line shows hours and days of the local time zone, so the zone is fixed first; tzset makes
  // the C library take it over.
  setenv("TZ", "UTC", 1);
  tzset();
  const Time now = at(1767535320);  // 2026-01-04 14:02 UTC
  Backup::Status s;
  EXPECT_EQ(Backup::statusText(s, now), "Yedekleme kapalı");
  s.configured = true;
  s.target = "/media/kasa/STICK";
  EXPECT_EQ(Backup::statusText(s, now), "Yedek hedefi yok (/media/kasa/STICK)");
  s.present = true;
  EXPECT_EQ(Backup::statusText(s, now), "Son yedek: henüz yok · doğrulandı: henüz değil");
  s.lastBackup = now;
  s.lastDrill = now - 24h;
  EXPECT_EQ(Backup::statusText(s, now), "Son yedek: 14:02 · doğrulandı: dün");
  // Two days back is told in days with the hour, but nine days back as a date: 4 January less nine
  // days is 26 December of the year before.
  s.lastBackup = now - 48h;
  s.lastDrill = now - 24h * 9;
  EXPECT_EQ(Backup::statusText(s, now), "Son yedek: 2 gün önce 14:02 · doğrulandı: 2025-12-26");
}

TEST(BackupInfo, ToolsListing) {
  const char* json = R"([{"name":"kasa","status":{"code":0,"message":"ok","lock":{"backup":{"held":true,
      "size":1000,"size-cplt":250}}},"backup":[
      {"type":"full","timestamp":{"start":100,"stop":200}},
      {"type":"incr","timestamp":{"start":300,"stop":400}}]}])";
  auto i = Backup::parseInfo(json);
  EXPECT_EQ(i.status, 0);
  EXPECT_EQ(i.backups, 2);
  // A backup counts from when it stopped, not from when it started: 200 rather than 100 for the
  // full one, 400 rather than 300 for the latest.
  EXPECT_EQ(i.lastFull, at(200));
  EXPECT_EQ(i.lastBackup, at(400));
  ASSERT_TRUE(i.running);
  // The share done comes from the lock's figures, 250 of 1000.
  EXPECT_DOUBLE_EQ(*i.running, 0.25);
  auto wrong = Backup::parseInfo(
      R"([{"name":"kasa","status":{"code":99,"message":"other:\n[FormatError] unable to load info file"}}])");
  EXPECT_EQ(wrong.status, 99);
  EXPECT_TRUE(wrong.cipherError);
  // Text that does not parse gives status -1 instead of an exception.
  EXPECT_EQ(Backup::parseInfo("not json").status, -1);
}

TEST(BackupInfo, VerificationFindings) {
  // With status ok the indented figures are no finding. With an error the stanza and status lines
  // are dropped, and the indented ones are trimmed and joined with "; ".
  EXPECT_EQ(
      Backup::verifyProblem("stanza: kasa\nstatus: ok\n  archiveId: 15-1, total WAL checked: 4, total valid WAL: 4\n"),
      std::nullopt);
  EXPECT_EQ(Backup::verifyProblem("stanza: kasa\nstatus: error\n  backup: 20270104-091256F, status: invalid, total "
                                  "files checked: 964, total valid files: 963\n    checksum invalid: 1\n"),
            "backup: 20270104-091256F, status: invalid, total files checked: 964, total valid files: 963; checksum "
            "invalid: 1");
  EXPECT_EQ(Backup::verifyProblem("stanza: kasa\nstatus: error\n  No usable backup.info file\n"),
            "No usable backup.info file");
}

TEST(BackupInfo, RecoveryThatCannotReachTheChosenTime) {
  const std::string gap =
      "LOG:  redo done at 0/23000940\nFATAL:  recovery ended before configured recovery target was reached\n";
  const std::string early = "FATAL:  requested recovery stop point is before consistent recovery point\n";
  // The assertion ends the test before an empty result could be dereferenced on the next line.
  ASSERT_TRUE(Backup::recoveryRefusal(gap));
  EXPECT_NE(Backup::recoveryRefusal(gap)->find("seçilen zamana kadar"), std::string::npos);
  ASSERT_TRUE(Backup::recoveryRefusal(early));
  EXPECT_NE(Backup::recoveryRefusal(early)->find("en eski noktasından önce"), std::string::npos);
  EXPECT_EQ(Backup::recoveryRefusal("LOG:  database system is ready to accept connections\n"), std::nullopt);
}

TEST(BackupSaved, RoundTrip) {
  Backup::Saved s;
  s.target = "/media/kasa/STICK";
  s.relative = "/";
  s.id = "abc";
  s.keyShown = true;
  s.awaySince = at(5);
  s.lastDrillPassed = at(7);
  s.lastDrillFailure = "doğrulama başarısız";
  auto back = Backup::savedFrom(Backup::savedText(s));
  EXPECT_EQ(back.target, s.target);
  EXPECT_EQ(back.relative, s.relative);
  EXPECT_EQ(back.id, s.id);
  EXPECT_TRUE(back.keyShown);
  EXPECT_EQ(back.awaySince, s.awaySince);
  EXPECT_EQ(back.lastDrillPassed, s.lastDrillPassed);
  // Was not set before saving and has to come back unset, not as time zero.
  EXPECT_FALSE(back.lastDrill);
  EXPECT_EQ(back.lastDrillFailure, s.lastDrillFailure);
  // A file cut off in the middle reads as an empty state and does not throw.
  EXPECT_EQ(Backup::savedFrom("{").target, "");
}

}  // namespace
