#!/usr/bin/env bash
# Installs what is missing, builds the desktop program (Release) and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUV_TESTS=OFF -DKUV_BENCH=OFF
cmake --build "$build" --parallel "$(nproc)" --target kuv-pos
exec "$build/src/kuv-pos"
