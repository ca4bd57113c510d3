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


def text(value):
    return value.decode("latin-1") if isinstance(value, bytes) else value


def directory_view(path):
    """Exports, imports, TLS callbacks, relocations, resource roots and bound imports."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        pe = pefile.PE(data=data, fast_load=True)
    except pefile.PEFormatError as error:
        return {"path": path, "valid": False, "error": str(error)}
    pe.parse_data_directories(directories=[0, 1, 2, 5, 9, 11])
    wide = pe.OPTIONAL_HEADER.Magic == 0x20B
    out = {"path": path, "valid": True, "exports": None, "imports": [], "tls_callbacks": None,
           "relocations": [], "resources": None, "bound": []}
    exports = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    if exports is not None:
        out["exports"] = {
            "module": text(exports.name),
            "base": exports.struct.Base,
            "symbols": [[s.ordinal, text(s.name), s.address if not s.forwarder else 0, text(s.forwarder)]
                        for s in exports.symbols],
        }
    for module in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        out["imports"].append({
            "dll": text(module.dll),
            "entries": [[1, imp.ordinal, None, 0] if imp.import_by_ordinal else [0, 0, text(imp.name), imp.hint]
                        for imp in module.imports],
        })
    tls = getattr(pe, "DIRECTORY_ENTRY_TLS", None)
    if tls is not None:
        callbacks = []
        base = pe.OPTIONAL_HEADER.ImageBase
        at = tls.struct.AddressOfCallBacks
        if at:
            rva = (at - base) & 0xFFFFFFFF
            step = 8 if wide else 4
            while len(callbacks) < 64:
                value = pe.get_qword_at_rva(rva) if wide else pe.get_dword_at_rva(rva)
                if not value:
                    break
                callbacks.append(value)
                rva += step
        out["tls_callbacks"] = callbacks
    for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []):
        out["relocations"].append([block.struct.VirtualAddress, block.struct.SizeOfBlock])
    resources = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    if resources is not None:
        out["resources"] = [[e.struct.Name, str(e.name) if e.name is not None else None, len(e.directory.entries)
                             if hasattr(e, "directory") else -1] for e in resources.entries]
    for bound in getattr(pe, "DIRECTORY_ENTRY_BOUND_IMPORT", []):
        out["bound"].append([bound.struct.TimeDateStamp, text(bound.name)])
    return out


def feature_view(path):
    """The values of the directory feature groups that follow from the reader's parse alone:
    relocation types and counts, bound imports, export counts, import counts, TLS fields and
    callbacks. The name-table and resource groups are checked on built images instead."""
    with open(path, "rb") as f:
        data = f.read()
    pe = pefile.PE(data=data, fast_load=True)
    pe.parse_data_directories(directories=[0, 1, 5, 9, 11])
    wide = pe.OPTIONAL_HEADER.Magic == 0x20B
    out = {"path": path}

    types, blocks, entries = 0, 0, 0
    for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []):
        blocks += 1
        entries += len(block.entries)
        for entry in block.entries:
            types |= 1 << entry.type
    out["BasicBaseRelocationTable"] = [(types >> t) & 1 for t in range(16)] + [blocks, entries]

    bound = getattr(pe, "DIRECTORY_ENTRY_BOUND_IMPORT", [])
    refs = sum(b.struct.NumberOfModuleForwarderRefs for b in bound)
    flags = 0
    for b in bound:
        for ref in b.entries:
            flags |= ref.struct.Reserved
    out["BasicBoundImportDirectory"] = [len(bound), refs, flags]

    exports = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    if exports is None:
        out["BasicExportTable"] = [0, 0, 0, 0]
    else:
        e = exports.struct
        base = pe.OPTIONAL_HEADER.ImageBase & 0xFFFFFFFF
        functions = -1 if base and e.NumberOfFunctions >= base else e.NumberOfFunctions
        out["BasicExportTable"] = [e.Characteristics, e.Base, functions, e.NumberOfNames]

    modules = getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])
    seen = {}
    padded = total = by_ordinal = by_name = dup_modules = dups = dup_ordinals = dup_names = 0
    for module in modules:
        name = module.dll.decode("latin-1")
        key = name.lower().rstrip(" .")
        padded += name.endswith((" ", "."))
        dup_modules += key in seen
        names, ordinals = seen.setdefault(key, (set(), set()))
        total += len(module.imports)
        for imp in module.imports:
            if imp.import_by_ordinal:
                by_ordinal += 1
                dup = imp.ordinal in ordinals
                dup_ordinals += dup
                ordinals.add(imp.ordinal)
            else:
                by_name += 1
                dup = imp.name in names
                dup_names += dup
                names.add(imp.name)
            dups += dup
    out["BasicImportTable"] = [len(modules), padded, total, by_ordinal, by_name, dup_modules, dups, dup_ordinals,
                               dup_names]

    tls = getattr(pe, "DIRECTORY_ENTRY_TLS", None)
    if tls is None:
        out["BasicTLSTable"] = [0, 0, 0, 0]
        out["TLS"] = [0, 0, 0]
    else:
        t = tls.struct
        pair = [t.SizeOfZeroFill, t.Characteristics]
        out["BasicTLSTable"] = [0, 0] + pair if wide else pair + [0, 0]
        callbacks = [1, 0, 0]
        if not wide:
            rva = (t.AddressOfCallBacks - pe.OPTIONAL_HEADER.ImageBase) & 0xFFFFFFFF
            if pe.get_offset_from_rva(rva) is not None:
                callbacks[1] = 1
                first = pe.get_dword_at_rva(rva)
                callbacks[2] = 1 if first else 0
        out["TLS"] = callbacks
    return out


def parse_median(path, rounds, parse):
    """Median seconds of parse(data) over the file's bytes, for the benchmarks."""
    import time
    with open(path, "rb") as f:
        data = f.read()
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        parse(data)
        times.append(time.perf_counter() - start)
    times.sort()
    return times[len(times) // 2]


def full_parse(data):
    pefile.PE(data=data)


def directory_parse(data):
    """The directories the feature groups read."""
    pe = pefile.PE(data=data, fast_load=True)
    pe.parse_data_directories(directories=[0, 1, 2, 5, 9, 11])


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--directories":
        json.dump([directory_view(p) for p in sys.argv[2:]], sys.stdout)
    elif len(sys.argv) > 1 and sys.argv[1] == "--features":
        json.dump([feature_view(p) for p in sys.argv[2:]], sys.stdout)
    elif len(sys.argv) > 2 and sys.argv[1] == "--time-directories":
        rounds = int(sys.argv[2])
        json.dump([parse_median(p, rounds, directory_parse) for p in sys.argv[3:]], sys.stdout)
    elif len(sys.argv) > 2 and sys.argv[1] == "--time":
        rounds = int(sys.argv[2])
        json.dump([parse_median(p, rounds, full_parse) for p in sys.argv[3:]], sys.stdout)
    else:
        json.dump([view(p) for p in sys.argv[1:]], sys.stdout)
