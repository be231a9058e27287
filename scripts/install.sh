#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with; a package already present is
# skipped, so a second run only checks.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev sqlite3 nlohmann-json3-dev libargon2-dev libssl-dev openssl ca-certificates
  libglib2.0-dev
  libcurl4-openssl-dev libcpp-httplib-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev-bin
  libgtest-dev
  xvfb xauth dbus-daemon at-spi2-core python3-gi gir1.2-atspi-2.0 poppler-utils
  nodejs chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# npm comes with the machine's Node.js; Debian's own npm package is only for a Node.js without
# it (installing it beside a Node.js that carries npm would clash).
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  sudo_cmd=()
else
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
