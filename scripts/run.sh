#!/usr/bin/env bash
# Installs what is missing, builds the desktop program and the cloud service (Release), starts
# the service on 127.0.0.1:8443 with the development certificate the program was built to trust,
# and starts the program. The service stops when the program's window closes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install.sh"
bash "$root/scripts/page-libraries.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUV_TESTS=OFF -DKUV_BENCH=OFF
cmake --build "$build" --parallel "$(nproc)" --target kuv-pos kuv-cloud

certs="$root/build/dev-certs"
bash "$root/scripts/make-dev-certs.sh" "$certs"
data="${XDG_DATA_HOME:-$HOME/.local/share}/kuv-cloud-dev"
mkdir -p "$data"

"$build/service/kuv-cloud" --listen 127.0.0.1:8443 --cert "$certs/server.pem" \
  --key "$certs/server.key" --data "$data/cloud.sqlite3" &
cloud=$!
trap 'kill "$cloud" 2>/dev/null; wait "$cloud" 2>/dev/null || true' EXIT

"$build/src/kuv-pos"
