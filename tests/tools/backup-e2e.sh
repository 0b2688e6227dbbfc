#!/usr/bin/env bash
# The root side of the backup test: the backup target is a small ext4 file system of its own (a
# loop-mounted image the till user owns), which the test's user side asks to be pulled out and put
# back, also under another mount path, as a USB stick is. The two sides meet through files in a
# folder of the till user: the user side writes "cikar", "tak" or "baska-yere-tak", this side does it
# and answers with "<request>.tamam"; "bitti" ends it. Everything is undone at the end.
#   backup-e2e.sh IMAGE MOUNTPOINT OTHER-MOUNTPOINT SHARED-FOLDER USER
set -euo pipefail
img=$1 point=$2 other=$3 shared=$4 user=$5
mounted_at() { if mountpoint -q "$point"; then echo "$point"; elif mountpoint -q "$other"; then echo "$other"; fi; }
cleanup() {
  local at
  at=$(mounted_at)
  [ -z "$at" ] || umount -l "$at" || true
}
trap cleanup EXIT
while [ ! -e "$shared/bitti" ]; do
  for req in cikar tak baska-yere-tak; do
    [ -e "$shared/$req" ] || continue
    at=$(mounted_at)
    case $req in
      cikar) [ -z "$at" ] || umount -l "$at" ;;
      tak) [ -n "$at" ] || mount -o loop "$img" "$point" ;;
      baska-yere-tak) [ -n "$at" ] || mount -o loop "$img" "$other" ;;
    esac
    rm -f "$shared/$req"
    touch "$shared/$req.tamam"
    chown "$user:" "$shared/$req.tamam"
  done
  sleep 0.1
done
