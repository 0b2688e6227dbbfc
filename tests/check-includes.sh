#!/usr/bin/env bash
# A unit's internal header (NameInternal.hpp) is for its own files (main/Name*.cpp and .hpp) and
# its tests: the rest of the core, the window side (main/gtk/), the entry point (main/start/) and
# the web-process extension (main/webext/) use the units through their public headers only.
# Names every include of an internal header from outside its unit, one line each, and every
# circle of units that include each other (below); fails when there is any.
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

# A unit is a header and its files: main/Name*.cpp|hpp in the same folder belong to the unit of
# the shortest header name they begin with (StackBoot.cpp and StackInternal.hpp to Stack,
# gtk/ShellScreens.cpp to gtk/Shell); a file no header's name begins is a unit of its own
# (gtk/UiMain.cpp). Unit A uses unit B when a file of A includes a file of B ("..." includes,
# looked up beside the file, then in main/). Names every circle of that graph with its path and,
# for each step, a file that makes it.
unit_of() {
  local file=$1 dir=${1%/*} base=${1##*/} best header name
  base=${base%.*}
  best=$base
  for header in "$dir"/*.hpp "$dir"/*.h; do
    [ -e "$header" ] || continue
    name=${header##*/}
    name=${name%.*}
    if [[ $base == "$name" || $base == "$name"[A-Z]* ]] && [ ${#name} -lt ${#best} ]; then best=$name; fi
  done
  [ "$dir" = main ] && echo "$best" || echo "${dir#main/}/$best"
}
quoted='^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)"'
edges=$(
  while IFS= read -r file; do
    from=$(unit_of "$file")
    while IFS= read -r target; do
      [ -n "$target" ] || continue
      if [ -f "${file%/*}/$target" ]; then used=${file%/*}/$target
      elif [ -f "main/$target" ]; then used=main/$target
      else continue
      fi
      used=$(realpath -m --relative-to=. "$used")
      to=$(unit_of "$used")
      [ "$from" = "$to" ] || printf '%s %s %s %s\n' "$from" "$to" "$file" "$target"
    done < <(grep -E "$quoted" "$file" | sed -E "s|$quoted.*|\\1|" || true)
  done < <(find main -name '*.cpp' -o -name '*.hpp' -o -name '*.h' | sort)
)
cycles=$(awk '
  !(($1, $2) in why) { why[$1, $2] = $3 ": " $4; adj[$1] = adj[$1] " " $2; node[$1]; node[$2] }
  # every circle once, from its smallest unit: only units after the start are visited on the way
  function walk(u, depth,   n, next_, i, v, line, sep, k) {
    path[depth] = u; on[u] = 1
    n = split(adj[u], next_, " ")
    for (i = 1; i <= n; i++) {
      v = next_[i]
      if (v == start) {
        line = ""; sep = ""
        for (k = 0; k <= depth; k++) line = line path[k] " → "
        line = line start " ("
        for (k = 0; k <= depth; k++) { line = line sep why[path[k], (k < depth ? path[k + 1] : start)]; sep = "; " }
        print line ")"
      } else if (v > start && !(v in on)) walk(v, depth + 1)
    }
    delete on[u]
  }
  END {
    m = 0
    for (u in node) order[++m] = u
    for (i = 2; i <= m; i++) for (j = i; j > 1 && order[j - 1] > order[j]; j--) { t = order[j]; order[j] = order[j - 1]; order[j - 1] = t }
    for (i = 1; i <= m; i++) {
      n = split(adj[order[i]], list, " "); s = ""
      # neighbours in order, so the report is the same on every run
      for (a = 2; a <= n; a++) for (b = a; b > 1 && list[b - 1] > list[b]; b--) { t = list[b]; list[b] = list[b - 1]; list[b - 1] = t }
      for (a = 1; a <= n; a++) s = s " " list[a]
      adj[order[i]] = s
    }
    for (i = 1; i <= m; i++) { start = order[i]; walk(start, 0) }
  }' <<<"$edges")
if [ -n "$cycles" ]; then
  while IFS= read -r cycle; do
    echo "BAŞARISIZ: birimler birbirini içeriyor, döngü: $cycle" >&2
  done <<<"$cycles"
  status=1
else
  echo "birimler arasında içerme döngüsü yok"
fi
exit $status
