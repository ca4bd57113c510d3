#!/usr/bin/env python3
"""Prints an independent PE reader's view of each file named on the command line, as one JSON
list, for the parser tests to compare with. Exit status 3 when the reader module is missing."""
import hashlib
import json
import sys

try:
    import pefile
except ImportError:
    sys.exit(3)


def round_down(value, alignment):
    return value // alignment * alignment if alignment else value


def round_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment if alignment else value


def section_range(section, file_alignment, file_size):
    """The bytes a section signature covers: the raw data widened to whole file-alignment units,
    except that a last section ending exactly at the end of the file is not padded past it."""
    raw_size = section.SizeOfRawData
    if raw_size == 0:
        return None
    alignment = file_alignment or 512
    size = round_up(raw_size, alignment)
    start = round_down(section.PointerToRawData, alignment)
    if raw_size + start == file_size and start + size > file_size:
        size = raw_size
    if start >= file_size or start + size > file_size:
        return None
    return start, size


def view(path):
    with open(path, "rb") as f:
        data = f.read()
    try:
        pe = pefile.PE(data=data, fast_load=True)
    except pefile.PEFormatError as error:
        return {"path": path, "valid": False, "error": str(error)}
    opt = pe.OPTIONAL_HEADER
    out = {
        "path": path,
        "valid": True,
        "file_size": len(data),
        "magic": opt.Magic,
        "entry": opt.AddressOfEntryPoint,
        "file_alignment": opt.FileAlignment,
        "section_alignment": opt.SectionAlignment,
        "size_of_headers": opt.SizeOfHeaders,
        "image_base": opt.ImageBase,
        "sections": [],
        "probes": [],
        "overlay": pe.get_overlay_data_start_offset(),
    }
    rvas = {opt.AddressOfEntryPoint, 0}
    for s in pe.sections:
        item = {
            "name": s.Name.rstrip(b"\0").decode("latin-1"),
            "va": s.VirtualAddress,
            "vsize": s.Misc_VirtualSize,
            "raw_size": s.SizeOfRawData,
            "raw_ptr": s.PointerToRawData,
            "md5": None,
        }
        span = section_range(s, opt.FileAlignment, len(data))
        if span:
            start, size = span
            item["md5"] = hashlib.md5(data[start:start + size]).hexdigest()
        out["sections"].append(item)
        inside = min(s.SizeOfRawData, s.Misc_VirtualSize)
        if inside:
            rvas.update({s.VirtualAddress, s.VirtualAddress + inside // 2, s.VirtualAddress + inside - 1})
    for rva in sorted(rvas):
        try:
            offset = pe.get_offset_from_rva(rva)
        except Exception:  # the reader raises for RVAs it cannot place
            offset = None
        out["probes"].append([rva, offset])
    return out


if __name__ == "__main__":
    json.dump([view(p) for p in sys.argv[1:]], sys.stdout)
