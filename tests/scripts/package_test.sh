#!/usr/bin/env bash
# The Debian package from the built tree: its file list, its dependencies (from dpkg-shlibdeps),
# its desktop entry and metainfo, and the installed program started from a throwaway root under
# Xvfb: it paints its ball and keeps its data in the throwaway ~/.local/share/lumora, not beside
# the executable.
# usage: package_test.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# CPack installs the built tree into its own staging folder; nothing is compiled again.
(cd "$build" && cpack -G DEB -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; exit 1; }
deb="$(ls "$tmp"/pkg/lumora_*.deb)"

# Regular files and links of the package (folders left out), as installed paths.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort >"$tmp/files"
want=(
    /usr/bin/lumora
    /usr/lib/lumora/liblumora_core.so /usr/lib/lumora/liblumora_agent.so /usr/lib/lumora/liblumora_windows.so
    /usr/lib/lumora/liblumora_session.so
    /usr/lib/lumora/lumora_paint
    /usr/share/lumora/asset/lumora.svg /usr/share/lumora/asset/lumora-ball.svg
    /usr/share/applications/lumora.desktop
    /usr/share/metainfo/lumora.metainfo.xml
    /usr/share/icons/hicolor/scalable/apps/lumora.svg
)
for s in 16 22 24 32 48 64 128 256; do want+=("/usr/share/icons/hicolor/${s}x${s}/apps/lumora.png"); done
for s in index basic_drawing sector_drawing scatter_plot dashed_line grid_drawing 3d_drawing 3d_scene; do
    want+=("/usr/share/lumora/asset/skills/painting/$s.json")
done
# Exactly these: no test programs, static libraries, headers or build debris.
if ! diff <(printf '%s\n' "${want[@]}" | sort) "$tmp/files" >"$tmp/files.diff"; then
    echo "the package's files differ from the list (< missing, > unexpected):"; cat "$tmp/files.diff"; exit 1
fi

# Dependencies worked out from the binaries: Qt's widgets library among them.
depends="$(dpkg-deb -f "$deb" Depends)"
grep -q 'libqt5widgets5' <<<"$depends" || { echo "no Qt dependency found by dpkg-shlibdeps: $depends"; exit 1; }
grep -q 'libc6' <<<"$depends" || { echo "no libc dependency: $depends"; exit 1; }

root="$tmp/root"
dpkg-deb -x "$deb" "$root"
desktop-file-validate "$root/usr/share/applications/lumora.desktop"
# Every finding fails the check except the component id's form: the project owns no domain to
# build a reverse-DNS id from, so it keeps the plain name of its desktop entry.
appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/lumora.metainfo.xml" >"$tmp/as.log" 2>&1 || true
if grep -E '^[EWIP]: ' "$tmp/as.log" | grep -v 'cid-desktopapp-is-not-rdns' | grep -q .; then cat "$tmp/as.log"; exit 1; fi
# Paths relative to the executable: the tree still works after a move.
readelf -d "$root/usr/bin/lumora" | grep -q 'R.*PATH.*\[\$ORIGIN/\.\./lib/lumora\]' \
    || { echo "bin/lumora does not find lib/lumora relative to itself"; readelf -d "$root/usr/bin/lumora" | grep PATH; exit 1; }
mv "$root/usr" "$root/moved"
exe="$root/moved/bin/lumora"

# The installed program, as a user starts it: no LUMORA_HOME, a fresh home folder.
home="$tmp/home"
mkdir -p "$home"
out="$(cd / && env -u LUMORA_HOME -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u LUMORA_MODULE_DIR HOME="$home" \
    QT_QPA_PLATFORM=xcb LUMORA_STARTUP_T0=0 LUMORA_STARTUP_STORE=1 \
    xvfb-run -a -s "-screen 0 1280x800x24" "$exe" 2>"$tmp/err")" \
    || { echo "the installed program failed"; cat "$tmp/err"; exit 1; }
grep -q '^first_paint_ns=' <<<"$out" || { echo "no ball painted: $out"; cat "$tmp/err"; exit 1; }
grep -q '^store_ready_ns=' <<<"$out" || { echo "the store was not opened: $out"; cat "$tmp/err"; exit 1; }
data="$home/.local/share/lumora"
[ -d "$data/knowledge_files" ] || { echo "no data under $data:"; find "$home" | head -20; exit 1; }
# Nothing written beside the executable or in the working directory.
if find "$root/moved" -newer "$deb" -not -type d | grep -q .; then
    echo "files written in the install tree:"; find "$root/moved" -newer "$deb" -not -type d; exit 1
fi
[ ! -e /knowledge_files ] && [ ! -e /coreball ] || { echo "data written in the working directory"; exit 1; }
echo "ok: $(basename "$deb"), $(wc -l <"$tmp/files") paths, data in ~/.local/share/lumora"
