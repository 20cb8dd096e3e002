#!/usr/bin/env bash
# Browser tests of the status page (ui/index.html) in Debian's chromium.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

chromium="${VARNEL_CHROMIUM:-/usr/bin/chromium}"
if [[ ! -x "$chromium" ]]; then
  echo "run.sh: $chromium not found (apt-get install chromium)" >&2
  exit 1
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "run.sh: node and npm are needed" >&2
  exit 1
fi
if [[ ! -f node_modules/playwright-core/package.json ]]; then
  npm ci --no-audit --no-fund
fi

# Playwright must never fetch a browser of its own.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
exec node --test --test-concurrency=1 "$@" ./*.test.mjs
