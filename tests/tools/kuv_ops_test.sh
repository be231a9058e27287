#!/usr/bin/env bash
# Holds a short conversation with kuv-ops and checks each answer line.
set -euo pipefail
ops=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

out=$(printf '%s\n' \
  '{"payload":{"op":"start"}}' \
  'pas du json' \
  '[1,2]' \
  '{"payload":{"op":"setup","name":"Awa","password":"court"}}' \
  '{"payload":{"op":"state","key":"faux"}}' \
  | "$ops" "$dir/shop")

expect() {
  local n=$1 want=$2 got
  got=$(sed -n "${n}p" <<<"$out")
  if [ "$got" != "$want" ]; then
    echo "line $n: expected $want, got $got" >&2
    exit 1
  fi
}
expect 1 '{"ok":{"mobile":false,"setup":true}}'
expect 2 '{"err":"Requête illisible : un objet JSON par ligne est attendu."}'
expect 3 '{"err":"Requête illisible : un objet JSON par ligne est attendu."}'
expect 4 '{"err":"Utilisez au moins 10 caractères."}'
expect 5 '{"ok":{"locked":true}}'
[ "$(wc -l <<<"$out")" -eq 5 ] || { echo "expected 5 lines" >&2; exit 1; }

# A second driver on the same folder while the first holds it: every line answers the open error.
mkfifo "$dir/in" "$dir/out"
"$ops" "$dir/shop" <"$dir/in" >"$dir/out" &
holder=$!
exec 3>"$dir/in" 4<"$dir/out"
printf '%s\n' '{"payload":{"op":"start"}}' >&3
read -r first <&4  # once it answers, the first driver holds the folder
second=$(printf '%s\n' '{"payload":{"op":"start"}}' | "$ops" "$dir/shop")
exec 3>&-
cat <&4 >/dev/null
wait "$holder"
want='{"err":"Fermez la version précédente de KUV POS avant de continuer."}'
[ "$second" = "$want" ] || { echo "second driver: got $second" >&2; exit 1; }
echo ok
