#!/usr/bin/env bash
# A unit's internal header (NameInternal.hpp) is for its own files (main/Name*.cpp and .hpp) and
# its tests: the rest of the core, the window side (main/gtk/), the entry point (main/start/) and
# the web-process extension (main/webext/) use the units through their public headers only.
# Names every include of an internal header from outside its unit, one line each, and fails when
# there is any.
#   check-includes.sh [SOURCE-DIR]   (default: the tree this script is in)
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$src"
status=0
pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]*/)?([^">/]*)Internal\.hpp[">]'
while IFS= read -r file; do
  while IFS=: read -r line text; do
    [ -n "$line" ] || continue
    unit=$(sed -E "s|$pattern.*|\\2|" <<<"$text")
    name=$(basename "$file")
    case "$file" in
      main/*/*) own=no ;;                                     # window side, entry point, extension
      *) [[ $name == "$unit"* ]] && own=yes || own=no ;;      # main/Name*.cpp|hpp is unit Name
    esac
    if [ "$own" = no ]; then
      echo "BAŞARISIZ: $file:$line $unit biriminin iç başlığını içeriyor ($text); birimin dışı yalnızca genel başlığı kullanır" >&2
      status=1
    fi
  done < <(grep -nE "$pattern" "$file" | sed -E 's/^([0-9]+):/\1:/' || true)
done < <(find main -name '*.cpp' -o -name '*.hpp' -o -name '*.h' | sort)
[ $status -eq 0 ] && echo "iç başlıkları yalnızca kendi birimleri içeriyor"
exit $status
