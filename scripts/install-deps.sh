#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, plus any package
# named on the command line (the benchmarks add theirs that way).
# Idempotent: only missing packages are installed, and the package lists are
# refreshed once, only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache lld pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libboost-filesystem1.81-dev libboost-system1.81-dev libboost-program-options1.81-dev
  libcurl4-openssl-dev libnghttp2-dev libssl-dev libsodium-dev libsqlite3-dev sqlite3
  libtomlplusplus-dev libzstd-dev libbrotli-dev zlib1g-dev libre2-dev libicu-dev
  libspdlog-dev libfmt-dev libzip-dev libqrencode-dev libpng-dev libstb-dev
  libhowardhinnant-date-dev libyaml-cpp-dev libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  curl python3 bubblewrap clang-format
  wrk libsimdjson-dev
  libsystemd-dev libsecret-1-dev dbus-daemon python3-dbus python3-gi gnome-keyring
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js and npm come with the machine image; Debian's packages conflict with it.
if ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq nodejs npm
fi
