#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the program needs.
# Idempotent: does nothing when all of them are present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang-format clang libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates libbrotli-dev nlohmann-json3-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus dbus-x11 x11-utils xdotool xdg-utils imagemagick fonts-noto-cjk desktop-file-utils
  at-spi2-core
  python3 chromium npm util-linux mount
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if ! command -v node >/dev/null 2>&1; then
  missing+=(nodejs)
fi
# npm comes with a separately installed Node.js; Debian's npm would fight it.
if command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm/}")
fi

clean=()
for package in "${missing[@]}"; do
  [ -n "$package" ] && clean+=("$package")
done
if [ ${#clean[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${clean[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${clean[@]}"
