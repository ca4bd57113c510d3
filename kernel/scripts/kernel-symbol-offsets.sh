#!/bin/sh
# Writes the C header that places each listed kernel internal at its offset from printk, read
# from the target kernel's System.map, and gives its link address (and printk's) as well. Fails,
# writing nothing, when printk or a listed symbol is missing from the map, a name stands there at
# two addresses, or a symbol lies outside the kernel image's reach (more than 4 GiB from printk:
# no internal of the image does, and awk's numbers would no longer hold the distance exactly).
#
#   kernel-symbol-offsets.sh <System.map> <symbol list> <output header>
set -eu

if [ "$#" -ne 3 ]; then
    echo "usage: $0 <System.map> <symbol list> <output header>" >&2
    exit 2
fi
map=$1
list=$2
out=$3
tmp="$out.tmp.$$"
trap 'rm -f "$tmp"' EXIT

awk -v listfile="$list" -v mapname="$map" '
# Addresses are 64-bit; awk numbers are doubles, so each is kept as two 32-bit halves.
function hexval(text,    i, value) {
    value = 0
    for (i = 1; i <= length(text); i++)
        value = value * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
    return value
}
BEGIN {
    count = 0
    while ((getline line < listfile) > 0) {
        sub(/#.*/, "", line)
        gsub(/[ \t\r]/, "", line)
        if (line != "" && !(line in wanted)) {
            wanted[line] = 1
            order[++count] = line
        }
    }
    if (count == 0) {
        print "kernel-symbol-offsets: no symbols listed in " listfile > "/dev/stderr"
        failed = 1
        exit 1
    }
    wanted["printk"] = 1
}
NF >= 3 && ($3 in wanted) {
    address = tolower($1)
    if (address !~ /^[0-9a-f]+$/ || length(address) > 16)
        next
    while (length(address) < 16)
        address = "0" address
    if (!($3 in found))
        found[$3] = address
    else if (found[$3] != address)
        ambiguous[$3] = 1
}
END {
    if (failed)
        exit 1
    if (!("printk" in found)) {
        print "kernel-symbol-offsets: printk is not in " mapname > "/dev/stderr"
        exit 1
    }
    if ("printk" in ambiguous) {
        print "kernel-symbol-offsets: printk stands at two addresses in " mapname > "/dev/stderr"
        exit 1
    }
    bad = 0
    for (i = 1; i <= count; i++) {
        name = order[i]
        if (!(name in found)) {
            print "kernel-symbol-offsets: " name " is not in " mapname > "/dev/stderr"
            bad = 1
        } else if (name in ambiguous) {
            print "kernel-symbol-offsets: " name " stands at two addresses in " mapname > "/dev/stderr"
            bad = 1
        }
    }
    if (bad)
        exit 1
    base_high = hexval(substr(found["printk"], 1, 8))
    base_low = hexval(substr(found["printk"], 9, 8))
    for (i = 1; i <= count; i++) {
        name = order[i]
        offset[name] = (hexval(substr(found[name], 1, 8)) - base_high) * 4294967296 + \
                       (hexval(substr(found[name], 9, 8)) - base_low)
        if (offset[name] > 4294967296 || offset[name] < -4294967296) {
            print "kernel-symbol-offsets: " name " lies too far from printk in " mapname > "/dev/stderr"
            bad = 1
        }
    }
    if (bad)
        exit 1
    print "/* Made from " mapname " by kernel-symbol-offsets.sh; do not edit. */"
    print "#ifndef TIRN_KERNEL_SYMBOLS_H"
    print "#define TIRN_KERNEL_SYMBOLS_H"
    print ""
    for (i = 1; i <= count; i++)
        printf "#define TIRN_KSYM_OFFSET_%s (%.0fL)\n", order[i], offset[order[i]]
    print ""
    printf "#define TIRN_KSYM_ADDRESS_printk 0x%sUL\n", found["printk"]
    for (i = 1; i <= count; i++)
        printf "#define TIRN_KSYM_ADDRESS_%s 0x%sUL\n", order[i], found[order[i]]
    print ""
    print "#endif"
}
' "$map" > "$tmp"

mv "$tmp" "$out"
trap - EXIT
