#!/usr/bin/env bash
# Installs the Debian packages only the benchmarks need (on top of install-deps.sh):
# nginx as the upstream and as the reverse proxy the local proxy is compared with,
# wrk for load, and perf/strace for profiles. Idempotent like install-deps.sh.
set -euo pipefail

packages=(nginx-light wrk linux-perf strace procps iproute2 util-linux)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-bench-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
