#!/usr/bin/env bash
# A failure for the cashier (App::fail) carries a complete Turkish text; one without words of its
# own for the cashier is a technical failure (App::technical), which the place that shows it words
# in the general text. Names every App::fail given an empty message, one line each, and fails when
# there is any.
#   check-failures.sh [SOURCE-DIR]   (default: the tree this script is in)
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)}
hits=$(cd "$src" && grep -rnE '(^|[^A-Za-z0-9_])fail[[:space:]]*\([[:space:]]*(""|\{\}|std::string[[:space:]]*(\(\)|\{\}))[[:space:]]*[,)]' \
  --include='*.cpp' --include='*.hpp' main || true)
if [ -n "$hits" ]; then
  while IFS=: read -r file line text; do
    echo "BAŞARISIZ: $file:$line kasiyere boş ileti veriyor ($text); sistem metni için App::technical kullanın" >&2
  done <<<"$hits"
  exit 1
fi
echo "kasiyere giden her hata bir ileti taşıyor"
