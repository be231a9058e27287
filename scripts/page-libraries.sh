#!/usr/bin/env bash
# Installs the page's libraries (the barcode readers and writers, and the browser-test driver),
# pinned by package-lock.json: again only when node_modules is missing or the lock changed since
# the last install. Both the run and the test commands need them: the program is built with the
# barcode libraries inside it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
stamp="$root/node_modules/.kuv-lock.sha256"
lock_sum=$(sha256sum "$root/package-lock.json" | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_sum" ]; then
  (cd "$root" && npm ci --no-audit --no-fund)
  echo "$lock_sum" > "$stamp"
fi
