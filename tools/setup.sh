#!/usr/bin/env bash
# Installs the Debian 12 packages this repository needs. Idempotent: when everything is present
# it prints nothing and touches nothing.
#   tools/setup.sh          what the daemon, its archive helper, the control client and the
#                           bundle and store tools need to build and run
#   tools/setup.sh --tests  that, and what the tests, the kernel-module stand-ins, the fuzz
#                           targets and the benchmarks need (tools/test-all.sh runs this)
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config g++-multilib
  libsqlite3-dev sqlite3 libcurl4-openssl-dev libssl-dev openssl libcrypto++-dev
  zlib1g-dev libbz2-dev libyara-dev libargon2-dev uuid-dev libarchive-dev
  nlohmann-json3-dev
  7zip p7zip-full
  qemu-user util-linux
)

test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 clang libclang-rt-14-dev clang-format
  python3-pefile syslinux-efi
  libhyperscan-dev
  libxgboost-dev
  bsdiff
  squashfs-tools genisoimage qemu-utils arj nsis mscompress ncompress gcab libarchive-tools
  parted fdisk cpio
  latex2rtf
  qpdf ghostscript libqpdf-dev libtasn1-doc shared-mime-info
  gcc-mingw-w64-i686-win32-runtime gcc-mingw-w64-x86-64-win32-runtime libzydis-dev
  zip xz-utils bzip2 gzip tar binutils mount
  python3-olefile libgsf-bin wixl
  libjs-jquery libjs-underscore libjs-pdf uglifyjs node-acorn nodejs
  libpython3.11-testsuite
  fatrace e2fsprogs
  fapolicyd
  yara linux-perf
  clamav
  python3-numpy
  iproute2
  libspreadsheet-parseexcel-perl python3-xlrd
  iproute2 procps hostname
  libfuse3-dev fuse3
)

case "${1:-}" in
  "") ;;
  --tests) packages+=("${test_packages[@]}") ;;
  *) echo "usage: tools/setup.sh [--tests]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: run as root to install: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
# fapolicyd only ever runs inside the guard benchmark's private mount namespace, and the script
# benchmark runs clamscan alone with its own one-line signature file: neither service (fapolicyd,
# the signature updater) may start or stay enabled here. A policy that refuses every start covers
# the install.
policy=/usr/sbin/policy-rc.d
if [[ " ${missing[*]} " == *" fapolicyd "* || " ${missing[*]} " == *" clamav "* ]] && ! grep -qx 'exit 101' "$policy" 2>/dev/null; then
  [ -e "$policy" ] && mv "$policy" "$policy.vexo-saved"
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"; if [ -e "$policy.vexo-saved" ]; then mv "$policy.vexo-saved" "$policy"; fi' EXIT
fi
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
if [[ " ${missing[*]} " == *" fapolicyd "* ]]; then
  systemctl disable fapolicyd.service >/dev/null 2>&1 || rm -f /etc/systemd/system/*.wants/fapolicyd.service
  if pgrep -x fapolicyd >/dev/null; then
    echo "setup: fapolicyd is running outside a benchmark namespace; stop it" >&2
    exit 1
  fi
fi
if [[ " ${missing[*]} " == *" clamav "* ]]; then
  systemctl disable clamav-freshclam.service >/dev/null 2>&1 ||
    rm -f /etc/systemd/system/*.wants/clamav-freshclam.service
fi
