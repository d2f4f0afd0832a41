#!/usr/bin/env bash
# Makes the stand-in service's certificate authority and its server certificate (for localhost
# and its sub-domains) in the given folder, unless they are already there.
set -euo pipefail
dir=$1
# TLS libraries refuse a wildcard directly under a single-label name ("*.localhost"), so the
# sub-domains the tests use are named one by one.
names="DNS:localhost,DNS:*.localhost,DNS:shop.localhost,DNS:admin.localhost,IP:127.0.0.1"
if [ -s "$dir/ca.pem" ] && [ -s "$dir/server.pem" ] && [ -s "$dir/server.key" ] &&
  openssl x509 -in "$dir/server.pem" -noout -ext subjectAltName 2>/dev/null | grep -q 'shop.localhost'; then
  exit 0
fi
mkdir -p "$dir"
cd "$dir"
if [ ! -s ca.pem ] || [ ! -s ca.key ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Kelvora stand-in CA" \
    -keyout ca.key -out ca.pem -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
fi
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$names" >ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
  -extfile ext.cnf -out server.pem 2>/dev/null
rm -f server.csr ext.cnf ca.srl
