#!/usr/bin/env bash
# The window side (main/gtk/) and the entry point (main/start/) use the units through their public
# headers only: a unit's *Internal.hpp is for its own files and its tests. Names every include of
# one from there, one line each, and fails when there is any.
#   check-includes.sh [SOURCE-DIR]   (default: the tree this script is in)
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)}
hits=$(cd "$src" && grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]*/)?[^">/]*Internal\.hpp[">]' \
  --include='*.cpp' --include='*.hpp' --include='*.h' main/gtk main/start || true)
if [ -n "$hits" ]; then
  while IFS=: read -r file line text; do
    echo "BAŞARISIZ: $file:$line bir birimin iç başlığını içeriyor ($text); main/gtk ve main/start yalnızca genel başlıkları kullanır" >&2
  done <<<"$hits"
  exit 1
fi
echo "main/gtk ve main/start yalnızca genel başlıkları içeriyor"
