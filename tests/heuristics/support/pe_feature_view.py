#!/usr/bin/env python3
"""Prints, for each PE file named on the command line, the header fields the PE feature row takes
from an independent PE reader, and the row's section entropy values recomputed here, as one JSON
list. Exit status 3 when the reader module is missing."""
import collections
import json
import math
import sys

try:
    import pefile
except ImportError:
    sys.exit(3)

PE32_FIELDS = ["BaseOfData", "ImageBase", "SectionAlignment", "FileAlignment",
               "MajorOperatingSystemVersion", "MinorOperatingSystemVersion", "MajorImageVersion",
               "MinorImageVersion", "MajorSubsystemVersion", "MinorSubsystemVersion", "Reserved1",
               "SizeOfImage", "SizeOfHeaders", "Subsystem"]
PE32_TAIL = ["SizeOfStackReserve", "SizeOfStackCommit", "SizeOfHeapReserve", "SizeOfHeapCommit",
             "LoaderFlags", "NumberOfRvaAndSizes"]


def bits16(value):
    return [(value >> bit) & 1 for bit in range(16)]


def header_values(pe):
    """The first 62 header values of the row, in the row's order."""
    fh, opt = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    out = [pe.DOS_HEADER.e_lfanew, fh.Machine, fh.NumberOfSections, int(fh.PointerToSymbolTable == 0),
           fh.NumberOfSymbols, fh.SizeOfOptionalHeader] + bits16(fh.Characteristics)
    out += [opt.SizeOfCode, opt.SizeOfInitializedData, opt.SizeOfUninitializedData, opt.BaseOfCode]
    if opt.Magic == 0x10B:
        out += [getattr(opt, name) for name in PE32_FIELDS] + bits16(opt.DllCharacteristics)
        out += [getattr(opt, name) for name in PE32_TAIL]
    else:
        out += [0] * 36
    return out


def entropy(data):
    counts = collections.Counter(data)
    total = 0.0
    for value in range(256):  # the row sums in byte-value order
        c = counts.get(value, 0)
        if c:
            p = c / len(data)
            total += p * (math.log10(p) / 0.3010299956639812)
    return -total * 0.125


def entropy_values(pe, data):
    entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
    measured, high, total, maximum, at_entry = 0, 0, 0.0, -1.0, -1.0
    for s in pe.sections:
        size, start = s.SizeOfRawData, s.PointerToRawData
        if size == 0 or start + size > len(data):
            continue
        e = entropy(data[start:start + size])
        end = (s.VirtualAddress + s.Misc_VirtualSize) & 0xFFFFFFFF
        if s.VirtualAddress < entry < end:
            at_entry = e
        measured += 1
        maximum = max(maximum, e)
        high += e > 0.85
        total += e
    if not measured:
        return [-1, -1, -1, 0]
    return [int(total / measured * 100), int(maximum * 100), int(at_entry * 100) if at_entry > 0 else int(at_entry), high]


def view(path):
    with open(path, "rb") as f:
        data = f.read()
    pe = pefile.PE(data=data, fast_load=True)
    opt = pe.OPTIONAL_HEADER
    return {
        "path": path,
        "header": header_values(pe),
        "directories": [[d.VirtualAddress, d.Size] for d in opt.DATA_DIRECTORY],
        "image_base_low": opt.ImageBase & 0xFFFFFFFF,
        "loader_flags": opt.LoaderFlags,
        "rva_count": opt.NumberOfRvaAndSizes,
        "entropy": entropy_values(pe, data),
    }


if __name__ == "__main__":
    json.dump([view(p) for p in sys.argv[1:]], sys.stdout)
