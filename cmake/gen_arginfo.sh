#!/usr/bin/env bash
# Generates an arginfo header from a .stub.php with PHP's gen_stub.php, offline:
# gen_stub.php downloads PHP-Parser when the folder beside it is missing, so it
# runs from a copy whose PHP-Parser folder links to Debian's php-parser package.
# usage: gen_arginfo.sh PHP GEN_STUB WORK_DIR STUB OUTPUT
set -euo pipefail
php=$1 gen_stub=$2 work=$3 stub=$4 output=$5
parser=/usr/share/php/PhpParser

[ -d "$parser" ] || { echo "missing $parser (package php-parser)" >&2; exit 1; }
mkdir -p "$work/PHP-Parser-4.15.1/lib"
ln -sfn "$parser" "$work/PHP-Parser-4.15.1/lib/PhpParser"
cp "$gen_stub" "$work/gen_stub.php"
name=$(basename "$stub" .stub.php)
cp "$stub" "$work/$name.stub.php"
rm -f "$work/${name}_arginfo.h"
(cd "$work" && "$php" gen_stub.php --force-regeneration "$name.stub.php" >/dev/null)
cp "$work/${name}_arginfo.h" "$output"
