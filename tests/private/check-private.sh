#!/usr/bin/env bash
# The window side's include path holds every unit's public folder and no unit's src/: a file that
# includes Stack.hpp compiles with it, the same file with StackInternal.hpp fails for that header.
#   check-private.sh CMAKE BUILD-DIR
set -uo pipefail
cmake=$1 build=$2
if ! out=$("$cmake" --build "$build" --target rare_probe_public 2>&1); then
  echo "BAŞARISIZ: genel başlığı içeren dosya derlenmiyor:" >&2
  echo "$out" >&2
  exit 1
fi
if out=$("$cmake" --build "$build" --target rare_probe_internal 2>&1); then
  echo "BAŞARISIZ: pencere tarafının içerme yolunda StackInternal.hpp bulunuyor (iç başlık PRIVATE değil)" >&2
  exit 1
fi
if ! grep -q 'StackInternal.hpp: No such file or directory' <<<"$out"; then
  echo "BAŞARISIZ: iç başlığı içeren dosya başka bir nedenle derlenmedi:" >&2
  echo "$out" >&2
  exit 1
fi
echo "iç başlık pencere tarafının içerme yolunda yok: StackInternal.hpp içeren dosya derlenmiyor"
