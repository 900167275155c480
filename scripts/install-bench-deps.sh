#!/usr/bin/env bash
# Installs the Debian packages only the benchmarks need, on top of the build's:
# nginx as the upstream and as the reverse proxy the local proxy is compared with,
# wrk for load, and perf/strace for profiles.
set -euo pipefail
exec bash "$(dirname "$0")/install-deps.sh" nginx-light wrk linux-perf strace procps iproute2 util-linux
