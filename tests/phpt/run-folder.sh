#!/usr/bin/env bash
# Runs one folder of .phpt tests (a path below tests/phpt, e.g.
# request/filtering) with PHP's own run-tests.php against the built
# extension. run-tests.php writes its result files beside the tests, so the
# folder is copied into the build tree first, with inc/ beside it: the tests
# reach the helpers as __DIR__ . '/../inc/'.
set -euo pipefail
php=$1 run_tests=$2 source=$3 work=$4 folder=$5

for tool in "$CORVATIDE_EXT" "$CORVATIDE_DUMP"; do
  [ -f "$tool" ] || { echo "missing: $tool (set by ctest)" >&2; exit 1; }
done

rm -rf "${work:?}/$folder"
mkdir -p "$work/$folder"
cp -r "$source/$folder" "$source/inc" "$work/$folder/"
export NO_INTERACTION=1 REPORT_EXIT_STATUS=1
exec "$php" -n "$run_tests" -n -q --show-diff -p "$php" \
  -d extension="$CORVATIDE_EXT" "$work/$folder/$(basename "$folder")"
