#!/usr/bin/env bash
# What the build cannot check about the units (main/NAME/ with public headers, main/NAME/src/ with
# sources and the internal header, one library each, declared with rare_unit() in
# main/CMakeLists.txt). The build already keeps every src/ off other units' and the window side's
# include path; this names, one line each, and fails when there is any:
#  - a folder of main/ that is no declared unit (nor the window side, entry point or extension),
#    or a declared unit without its folder or without its row in README.md's layout table;
#  - a unit that includes another unit's header without that unit in its rare_unit(... USES ...)
#    (a header reached only through a third unit's PUBLIC link is an undeclared use);
#  - an internal header (NameInternal.hpp) included from outside its unit's folder;
#  - a circle of units that include each other. The window side's files (main/gtk/) are units by
#    name: gtk/ShellScreens.cpp belongs to gtk/Shell, the shortest header name it begins with.
#   check-includes.sh [SOURCE-DIR]   (default: the tree this script is in)
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$src"
status=0
fail() { echo "BAŞARISIZ: $*" >&2; status=1; }

# Declared units and what each may use, from main/CMakeLists.txt.
declare -A uses=()
while IFS= read -r line; do
  name=$(sed -E 's/^rare_unit\(([a-z_]+).*/\1/' <<<"$line")
  deps=$(grep -oE 'rare_[a-z_]+' <<<"${line#rare_unit(}" | sed 's/^rare_//' | tr '\n' ' ' || true)
  uses[$name]=" $deps"
done < <(grep -E '^rare_unit\(' main/CMakeLists.txt)
[ ${#uses[@]} -gt 0 ] || fail "main/CMakeLists.txt içinde rare_unit() ile tanımlı birim yok"
for dir in main/*/; do
  name=$(basename "$dir")
  case "$name" in gtk | start | webext) continue ;; esac
  [ -n "${uses[$name]+x}" ] || fail "main/$name/ bir birim klasörü ama main/CMakeLists.txt içinde rare_unit($name) yok"
done
for name in "${!uses[@]}"; do
  [ -d "main/$name" ] || fail "rare_unit($name) tanımlı ama main/$name/ klasörü yok"
  grep -qF "\`main/$name/\`" README.md || fail "main/$name/ README.md'nin düzen tablosunda yok"
done

# The unit of a file: its folder under main/; in main/gtk/ (one library of many small units) the
# shortest header name its name begins with.
unit_of() {
  local file=$1 rest=${1#main/} dir base best header name
  case "$rest" in
    gtk/* | webext/* | start/*) ;;
    */*) echo "${rest%%/*}"; return ;;
  esac
  dir=${file%/*} base=${file##*/}
  base=${base%.*}
  best=$base
  for header in "$dir"/*.hpp "$dir"/*.h; do
    [ -e "$header" ] || continue
    name=${header##*/}
    name=${name%.*}
    if [[ $base == "$name" || $base == "$name"[A-Z]* ]] && [ ${#name} -lt ${#best} ]; then best=$name; fi
  done
  echo "${dir#main/}/$best"
}
# Where an include "NAME" of FILE is found: beside the file, in its unit's public folder (for a
# file of src/), then in any unit's public folder.
resolve() {
  local file=$1 target=$2 dir=${1%/*} found
  if [ -f "$dir/$target" ]; then echo "$dir/$target"; return; fi
  if [ -f "${dir%/src}/$target" ]; then echo "${dir%/src}/$target"; return; fi
  for found in main/*/"$target" main/*/src/"$target"; do
    [ -f "$found" ] && { echo "$found"; return; }
  done
  return 0
}

quoted='^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)"'
edges=$(
  while IFS= read -r file; do
    from=$(unit_of "$file")
    while IFS= read -r target; do
      [ -n "$target" ] || continue
      used=$(resolve "$file" "$target")
      [ -n "$used" ] || continue
      to=$(unit_of "$used")
      [ "$from" = "$to" ] || printf '%s %s %s %s %s\n' "$from" "$to" "$file" "$target" "$used"
    done < <(grep -E "$quoted" "$file" | sed -E "s|$quoted.*|\\1|" || true)
  done < <(find main -name '*.cpp' -o -name '*.hpp' -o -name '*.h' | sort)
)
while read -r from to file target used; do
  [ -n "$from" ] || continue
  if [[ $target == *Internal.hpp ]]; then
    fail "$file: $to biriminin iç başlığını içeriyor ($target); birimin dışı yalnızca genel başlığı kullanır"
  elif [[ $from != */* && $to != */* && ${uses[$from]} != *" $to "* ]]; then
    fail "$file: $to biriminin başlığını içeriyor ($target) ama rare_unit($from) onu USES içinde saymıyor"
  fi
done <<<"$edges"
[ $status -eq 0 ] && echo "birimler tanımlı, README'de; iç başlıkları yalnızca kendi birimleri içeriyor; her kullanım USES içinde"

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
    fail "birimler birbirini içeriyor, döngü: $cycle"
  done <<<"$cycles"
else
  echo "birimler arasında içerme döngüsü yok"
fi
exit $status
