#!/usr/bin/env bash
# Test-only: installs the pinned npm packages of this folder into a build
# folder, once. Run at build time, since tests may run without a network.
# On failure it leaves install.log and no stamp: the histogram peer test then
# fails and shows the log, and the next build tries again.
set -uo pipefail
src=$1
dest=$2
mkdir -p "$dest"
cp "$src/package.json" "$src/package-lock.json" "$dest/"
rm -f "$dest/installed.stamp"
if npm ci --prefix "$dest" --no-audit --no-fund --ignore-scripts >"$dest/install.log" 2>&1; then
  touch "$dest/installed.stamp"
else
  echo "warning: npm could not install the histogram test peer; see $dest/install.log" >&2
fi
exit 0
