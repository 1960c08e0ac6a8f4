#!/usr/bin/env bash
# Instructions per traced request (decision + entry and exit events to the
# null reporter), counted by callgrind over the measured loop only.
# Usage: bench/request_instructions.sh [path/to/request_bench] [requests]
set -euo pipefail
bench=${1:-build/dev/bench/request_bench}
requests=${2:-1000}
limit=25000

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/callgrind.out" \
  "$bench" --callgrind "$requests" >"$out/stdout" 2>"$out/stderr" || {
  cat "$out/stdout" "$out/stderr" >&2
  exit 1
}
total=$(awk '/^(summary|totals):/ { print $2; exit }' "$out/callgrind.out")
per_request=$((total / requests))
echo "instructions per request: $per_request (limit $limit)"
if [ "${CALLGRIND_ANNOTATE:-0}" = 1 ]; then
  callgrind_annotate --inclusive=yes "$out/callgrind.out" | head -60
fi
[ "$per_request" -le "$limit" ]
