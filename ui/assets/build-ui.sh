#!/usr/bin/env bash
# Builds the web UI into the given folder for the asset set:
#   build-ui.sh <ui source folder> <output folder> <stamp file>
# Installs the locked packages first when node_modules is missing or older than the lock.
set -euo pipefail
ui=$1 out=$2 stamp=$3

command -v npm >/dev/null 2>&1 || { echo "build-ui: npm is missing (scripts/setup installs Node.js)" >&2; exit 1; }

cd "$ui"
# Several build folders share one node_modules: take turns.
exec 9>"$ui/.npm.lock"
flock 9
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  # Its summary ("added N packages") goes to standard output even at this log level; errors
  # still reach standard error.
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
fi
npx --no-install vite build --logLevel warn --outDir "$out" --emptyOutDir
touch "$stamp"
