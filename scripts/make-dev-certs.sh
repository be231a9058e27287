#!/usr/bin/env bash
# Makes a local certificate authority and a server certificate for 127.0.0.1 (and localhost),
# for development, the run command and the tests. Usage: make-dev-certs.sh OUTDIR
# Writes OUTDIR/ca.pem, ca.key, server.pem, server.key; files already there are kept, so the CA
# the desktop program was built to trust stays the one the service presents.
set -euo pipefail
out=${1:?usage: make-dev-certs.sh OUTDIR}
mkdir -p "$out"
cd "$out"
umask 077

if [ ! -s ca.pem ] || [ ! -s ca.key ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=KUV POS development CA" -keyout ca.key -out ca.pem \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>/dev/null
  rm -f server.pem server.key
fi

if [ ! -s server.pem ] || [ ! -s server.key ]; then
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=127.0.0.1" -keyout server.key -out server.csr 2>/dev/null
  printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth" > server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 \
    -extfile server.ext -out server.pem 2>/dev/null
  rm -f server.csr server.ext ca.srl
fi
chmod 644 ca.pem server.pem
