#!/usr/bin/env bash
# Packs a fuzz target's saved inputs into fuzz/corpus/<target>.tar.xz, the one file each corpus
# is kept in. The build unpacks every archive into <build>/fuzz/corpus/<target>/, where the replay
# test, the fuzz campaign and the CI's fuzz step read it; an input added there (a mended finding,
# a new seed) is kept only once it is packed back:
#
#   tools/pack-fuzz-corpus.sh <folder of inputs> <target> [archive]
#
# Only the folder's regular files are packed, one level deep, as <target>/<name>: what the replay
# driver reads. The same inputs always give the same bytes (names in byte order, times, owners and
# modes fixed, xz on one thread), so an unchanged corpus leaves the archive unchanged in git.
set -euo pipefail

[ $# -ge 2 ] && [ $# -le 3 ] || { sed -n '2,9p' "$0"; exit 2; }
dir=$1 name=$2
archive=${3:-$(cd "$(dirname "$0")/.." && pwd)/fuzz/corpus/$name.tar.xz}
[ -d "$dir" ] || { echo "pack-fuzz-corpus: no such folder: $dir" >&2; exit 2; }
case $name in
  ""|*/*|.|..) echo "pack-fuzz-corpus: not a target name: $name" >&2; exit 2 ;;
esac

# Written beside the archive and renamed over it, so a failed run never leaves half an archive.
partial=$(mktemp "$archive.XXXXXX")
trap 'rm -f "$partial"' EXIT
(cd "$dir" && find . -mindepth 1 -maxdepth 1 -type f -printf '%P\0' | LC_ALL=C sort -z) |
  LC_ALL=C tar -C "$dir" --null --no-recursion --verbatim-files-from -T - \
    --transform="s|^|$name/|" --format=gnu --owner=0 --group=0 --numeric-owner \
    --mtime=@0 --mode=a=r,u+w -cf - |
  xz -T1 -6 -c >"$partial"
chmod 644 "$partial"
mv "$partial" "$archive"
trap - EXIT
