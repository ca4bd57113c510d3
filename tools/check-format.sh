#!/usr/bin/env bash
# Fails, naming the files, when a tracked C or C++ file differs from what clang-format makes of it.
# Fix with: git ls-files '*.c' '*.h' '*.cpp' '*.hpp' '*.cc' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."
unformatted=$(git ls-files -z '*.c' '*.h' '*.cpp' '*.hpp' '*.cc' |
  xargs -0 -P"$(nproc)" -n40 clang-format --dry-run 2>&1 | grep -oE '^[^:]+\.(c|h|cpp|hpp|cc):' | sort -u || true)
if [ -n "$unformatted" ]; then
  echo "format: these files are not formatted (run clang-format -i on them):" >&2
  sed 's/:$//; s/^/  /' <<<"$unformatted" >&2
  exit 1
fi
echo "format: every C and C++ file is formatted"
