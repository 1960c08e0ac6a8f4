#!/usr/bin/env bash
# Regenerates the test-only keys and certificates in this folder (see README.md).
# Run once; the results are committed so that tests never depend on the clock.
set -euo pipefail
cd "$(dirname "$0")"
days=36500  # 100 years

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1"; }

# ca <name> <subject>: a self-signed certificate authority.
ca() {
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -sha256 -days "$days" -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$1.pem"
}

# leaf <name> <ca> <subject> [subjectAltName]: a server certificate signed by <ca>.
leaf() {
  key "$1.key"
  openssl req -new -key "$1.key" -subj "$3" -out "$1.csr"
  {
    echo "basicConstraints=critical,CA:FALSE"
    echo "keyUsage=critical,digitalSignature"
    echo "extendedKeyUsage=serverAuth"
    if [ -n "${4:-}" ]; then echo "subjectAltName=$4"; fi
  } > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -sha256 -days "$days" \
    -extfile "$1.ext" -out "$1.pem"
  rm -f "$1.csr" "$1.ext"
}

ca  test-ca     "/O=Corvatide tests/CN=Corvatide test CA - not for production"
ca  unknown-ca  "/O=Corvatide tests/CN=Corvatide unknown CA - not for production"

leaf localhost          test-ca    "/O=Corvatide tests/CN=localhost" "DNS:localhost,IP:127.0.0.1"
leaf other              test-ca    "/O=Corvatide tests/CN=other.invalid" "DNS:other.invalid"
# The common name says localhost, the alternative names do not: must be refused.
leaf other-san-localhost-cn test-ca "/O=Corvatide tests/CN=localhost" "DNS:other.invalid"
# No alternative names at all: the common name decides.
leaf localhost-cn-only  test-ca    "/O=Corvatide tests/CN=localhost"
# An address in the common name is never enough: addresses need an IP entry.
leaf address-cn-only    test-ca    "/O=Corvatide tests/CN=127.0.0.1"
leaf unknown-localhost  unknown-ca "/O=Corvatide tests/CN=localhost" "DNS:localhost,IP:127.0.0.1"

rm -f ./*.srl
# Holds text but no certificate.
printf '# no certificate in here\n' > no-certificate.pem
