#!/usr/bin/env bash
# The set-up's two package sets: by default only what the programs need to build and run, with
# --tests also what the tests and benchmarks need; the test driver asks for both. Driven with a
# package query that finds nothing installed and a user that is not root, so the set-up names
# what it would install and touches nothing.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\necho 1000\n' >"$work/bin/id"
chmod +x "$work/bin/dpkg-query" "$work/bin/id"

wanted() {  # the packages the set-up would install with the given arguments
  local out
  if out=$(PATH="$work/bin:$PATH" bash "$repo/tools/setup.sh" "$@" 2>&1); then
    echo "setup.sh $* installed nothing though nothing is installed" >&2; exit 1
  fi
  sed -n 's/^setup: run as root to install: //p' <<<"$out" | tr ' ' '\n'
}

fail=0
check() {  # set, package, expected (yes/no)
  if grep -qx "$2" <<<"$1"; then got=yes; else got=no; fi
  if [ "$got" != "$3" ]; then echo "FAIL: $4: $2 listed=$got, expected $3" >&2; fail=1; fi
}

programs=$(wanted)
everything=$(wanted --tests)
for p in libarchive-dev 7zip libyara-dev libsqlite3-dev sqlite3 openssl g++-multilib qemu-user cmake ninja-build; do
  check "$programs" "$p" yes "default set"
  check "$everything" "$p" yes "--tests set"
done
for p in libgtest-dev libgmock-dev libbenchmark-dev libhyperscan-dev fapolicyd clang squashfs-tools libfuse3-dev fuse3; do
  check "$programs" "$p" no "default set"
  check "$everything" "$p" yes "--tests set"
done
if PATH="$work/bin:$PATH" bash "$repo/tools/setup.sh" --bogus >/dev/null 2>&1; then
  echo "FAIL: an unknown argument was accepted" >&2; fail=1
fi
grep -q '^bash tools/setup.sh --tests$' "$repo/tools/test-all.sh" || { echo "FAIL: test-all.sh does not ask for the tests' packages" >&2; fail=1; }
[ "$fail" -eq 0 ] && echo "setup package sets: ok"
exit "$fail"
