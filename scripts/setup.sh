#!/usr/bin/env bash
# Installs what the client needs to build and test (Debian 12), plus any packages named as
# arguments (a test stage's own tools). Safe to run again: it only calls apt-get when something
# is missing.
set -euo pipefail

packages=(
    g++ cmake ninja-build pkg-config git
    libcpp-httplib-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libboost-dev libidn2-dev
    libglib2.0-dev gsettings-desktop-schemas dbus dconf-gsettings-backend dconf-service
    libpng-dev
    chromium nodejs
    "$@"
)
# Debian's npm only when no npm came with the installed Node.js.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
