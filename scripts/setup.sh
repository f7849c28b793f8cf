#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need (idempotent),
# then configures and builds into ./build. Needs root or sudo for the install step.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake pkg-config git
  qtbase5-dev libqt5svg5-dev qt5-gtk-platformtheme libqscintilla2-qt5-dev
  nlohmann-json3-dev libsodium-dev libcurl4-openssl-dev libcpp-httplib-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  fonts-noto-cjk fonts-noto-color-emoji fonts-font-awesome locales
  xvfb xauth python3-pyqt5 python3-pyqt5.qtsvg
  qttranslations5-l10n libgsl-dev libsqlite3-dev libhnswlib-dev libyaml-cpp-dev libgumbo-dev
  libpoppler-cpp-dev libquazip5-dev libpugixml-dev python3 clang libclang-rt-14-dev
  libxcb1-dev libmd4c-dev ccache chromium chromium-driver
  dpkg-dev file desktop-file-utils appstream xdotool dbus weston xwayland
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
