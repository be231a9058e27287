#!/usr/bin/env bash
# The desktop program must not be built without the page's barcode libraries (label sheets would
# draw no bars and the camera would read nothing): on a source tree without node_modules, the
# build of kuv-pos stops with a sentence that says how to install them.
set -euo pipefail
source_root=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

mkdir "$dir/src"
tar -C "$source_root" --exclude=./build --exclude=./node_modules --exclude=./ui/vendor \
  --exclude=./.git -cf - . | tar -C "$dir/src" -xf -
cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUV_TESTS=OFF \
  -DKUV_BENCH=OFF > "$dir/configure.log" 2>&1 || { cat "$dir/configure.log" >&2; exit 1; }

if cmake --build "$dir/build" --target kuv_page_libraries > "$dir/build.log" 2>&1; then
  echo "the build went on without the page's libraries" >&2
  exit 1
fi
grep -q "run 'bash scripts/page-libraries.sh'" "$dir/build.log" || {
  echo "the failed build does not say how to install the libraries:" >&2
  cat "$dir/build.log" >&2
  exit 1
}
[ ! -e "$dir/src/ui/vendor/JsBarcode.all.min.js" ] || { echo "ui/vendor was filled" >&2; exit 1; }
