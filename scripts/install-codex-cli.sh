#!/usr/bin/env bash
# Installs the pinned Codex CLI (npm package @openai/codex) into the build tree
# for the tests that drive the real CLI. Never fails the build: when npm or the
# registry is unreachable the tests that need the CLI skip with a message.
set -u
dest="${1:-build/codex-cli}"
version="0.177.3"
mkdir -p "$dest"
if [ -x "$dest/node_modules/.bin/codex" ] && \
   "$dest/node_modules/.bin/codex" --version 2>/dev/null | grep -q "$version"; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "install-codex-cli: npm not found; Codex CLI tests will skip" >&2
  exit 0
fi
(cd "$dest" && timeout 300 npm install --no-audit --no-fund --no-save --silent "@openai/codex@$version") \
  || echo "install-codex-cli: could not install @openai/codex@$version; Codex CLI tests will skip" >&2
exit 0
