#!/usr/bin/env bash
# Lays out the bundle: bin/, lib/, resources/ and the information file.
# usage: assemble-bundle.sh SOURCE_DIR PROGRAM BUNDLE   (settings in RARE_* variables)
set -euo pipefail
src=$1 program=$2 bundle=$3
: "${RARE_APP_ID:?}" "${RARE_VERSION:?}" "${RARE_FEED:?}" "${RARE_UPDATE_PUB:?}" "${RARE_PLATFORM:?}"

mkdir -p "$bundle/bin" "$bundle/lib" "$bundle/resources"
install -m 0755 "$program" "$bundle/bin/borvek-rare"
# the till's own session (the display manager's "Borvek Rare kasa oturumu") and its window manager's settings
install -m 0755 "$src/packaging/kasa/borvek-rare-oturum" "$bundle/bin/borvek-rare-oturum"
mkdir -p "$bundle/resources/kasa"
install -m 0644 "$src/packaging/kasa/openbox.xml" "$bundle/resources/kasa/openbox.xml"
install -m 0644 "${RARE_UI_LIB:?}" "$bundle/lib/librare-ui.so"
if [ -n "${RARE_EXT:-}" ]; then
  mkdir -p "$bundle/lib/webext"
  install -m 0644 "$RARE_EXT" "$bundle/lib/webext/librare-webext.so"
fi

res=$bundle/resources
# Resources of the repository (the build-time tools and catalogue stay behind).
tar -C "$src/resources" --exclude=./tools --exclude=./catalog.json --exclude=./app/sys/key.bin \
    --exclude=./app/data.bpk -cf - . | tar -C "$res" -xf -

# The program's icon and its symbolic form, for the tray item where the desktop's icon theme has
# none (the bundle run by itself, without the package): a folder named "icons" that tray hosts take
# as an icon theme path, with the pictures at its top and in the usual theme layout.
icons=$res/icons
for size in 256x256 symbolic; do mkdir -p "$icons/hicolor/$size/apps"; done
install -m 0644 "$src/packaging/borvek-rare.png" "$icons/borvek-rare.png"
install -m 0644 "$src/packaging/borvek-rare.png" "$icons/hicolor/256x256/apps/borvek-rare.png"
install -m 0644 "$src/packaging/borvek-rare-symbolic.png" "$icons/borvek-rare-symbolic.png"
install -m 0644 "$src/packaging/borvek-rare-symbolic.png" "$icons/hicolor/symbolic/apps/borvek-rare-symbolic.png"
# its own theme index: a desktop without any icon theme still finds the pictures by name
cat >"$icons/hicolor/index.theme" <<'EOF'
[Icon Theme]
Name=Hicolor
Comment=Borvek Rare's own icons
Directories=256x256/apps,symbolic/apps

[256x256/apps]
Size=256
MinSize=16
MaxSize=512
Type=Scalable

[symbolic/apps]
Size=16
MinSize=8
MaxSize=512
Type=Scalable
EOF

# Debian's runtimes, reached through the bundle's own paths so that every child's command line
# names this bundle (the process kill at shutdown only reaches our own runtime processes).
mkdir -p "$res/php" "$res/pgsql/bin" "$res/agent"
ln -sfn /usr/bin/php8.2 "$res/php/php"
for t in /usr/lib/postgresql/15/bin/*; do ln -sfn "$t" "$res/pgsql/bin/$(basename "$t")"; done
ln -sfn /usr/bin/node "$res/agent/node"
cp -f /etc/ssl/certs/ca-certificates.crt "$res/php/cacert.pem"
install -m 0644 "$RARE_UPDATE_PUB" "$res/update.pub"

# A fresh package key and package for every build.
if [ -f "$src/resources/tools/make-bpk.php" ] && [ -f "$src/resources/catalog.json" ]; then
  php -n "$src/resources/tools/make-bpk.php" "$src/resources/catalog.json" \
      "$res/app/sys/key.bin" "$res/app/data.bpk"
fi

# The platform tells the updater which machine the bundle is made for.
php -n -r 'file_put_contents($argv[1], json_encode(["id" => $argv[2], "version" => $argv[3], "feed" => $argv[4],
    "platform" => $argv[5]], JSON_PRETTY_PRINT | JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES) . "\n");' \
    "$bundle/Info.json" "$RARE_APP_ID" "$RARE_VERSION" "$RARE_FEED" "$RARE_PLATFORM"
