#!/usr/bin/env python3
"""Writes hand-made seed inputs into <corpus root>/<target>/, named by the SHA-1 of their content as
libFuzzer names what it keeps. Each seed shows a construct of its format that random mutation is
slow to find. The kept corpora hold only the seeds that reached code nothing else there reaches
(the rest were merged away), so run it into a scratch folder, merge from there into the unpacked
corpus (build-fuzz/fuzz/corpus/<target>/) and pack that (tools/pack-fuzz-corpus.sh).

    fuzz/support/make_seeds.py [-o corpus root] [target...]   (default: build-fuzz/seeds, every target)
"""
import hashlib
import os
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SEEDS = {}


def seeds(target):
    def register(function):
        SEEDS[target] = function
        return function
    return register


def le32(*values):
    return b"".join(struct.pack("<I", v & 0xFFFFFFFF) for v in values)


# --- settings list: count, then name length, name, type and an integer or a text per entry ---

def settings_entry(name, kind, value=None):
    out = le32(len(name)) + name + le32(kind)
    if kind == 1:
        out += le32(value)
    elif kind == 2:
        out += le32(len(value)) + value
    return out


@seeds("settings_list")
def settings_list():
    entries = [settings_entry(b"Scan.Active", 1, 1),
               settings_entry(b"Mail.Server", 2, b"smtp.example\0left over"),
               settings_entry(b"private.managedConfigTimestamp", 1, 7),
               settings_entry(b"Other.Kind", 7),
               settings_entry(b"Scan.Active", 1, 0xFFFFFFFF),
               settings_entry(b"Name\0Cut", 2, b"")]
    yield le32(len(entries)) + b"".join(entries)
    yield le32(0)
    yield le32(3) + settings_entry(b"B", 1, 2) + settings_entry(b"A", 2, b"x") + settings_entry(b"A", 1, 1)


# --- side files: the first byte picks the reader; the scrambled files are XORed with one byte ---

def xor(key, data):
    return bytes(b ^ key for b in data)


def le64(value):
    return struct.pack("<q", value)


def rule_condition(kind, offset, pattern):
    return kind + le32(offset, len(pattern)) + pattern


@seeds("side_file_load")
def side_file_load():
    flags = le32(2, 3) + le64(1) + le32(0x11, 0) + le64(7) + le32(0x2, 0) + le64(1) + le32(0x4, 0)
    yield b"\0" + xor(0x5C, flags)
    lists = le32(3) + le64(1) + le32(2) + le32(1, 2, 3) + le32(4, 5, 6) + le64(9) + le32(0) + le64(1) + le32(1) + le32(7, 8, 9)
    yield b"\1" + xor(0x5C, lists)
    # The rules are classified against the file's own bytes: a head size of 0 scrambles to A7 A7 A7 A7.
    rules = le32(0, 4)
    rules += le32(8) + b"Ext.Rule" + le32(2) + le32(1) + rule_condition(b"e", 0, b"exe\0") + le32(1) + rule_condition(b"e", 0, b"")
    rules += le32(9) + b"Head.Rule" + le32(1) + le32(2) + rule_condition(b"o", 0, b"\xA7\xA7") + rule_condition(b"r", 16, b"\xA7\xA7\xA7")
    rules += le32(10) + b"Miss\0Rule" + le32(1) + le32(3) + rule_condition(b"o", 4096, b"x") + rule_condition(b"r", 0, b"y") + rule_condition(b"z", 0, b"")
    rules += le32(0) + le32(0)
    yield b"\2" + xor(0xA7, rules)
    yield b"\2" + xor(0xA7, le32(0, 1) + le32(513))
    config = le32(4, 28, 100000, 64, 3, 0, 2)
    yield b"\3" + xor(0x3D, config)
    yield b"\3" + xor(0x3D, le32(4, 28, 1, 2, 3, 131073, 0))
    # Name cache: the names file holds zlib blocks of (length, name) records; the index file gives
    # each block's raw size and offset. Ids are offsets into the blocks laid end to end.
    import zlib
    def record(name):
        return le32(len(name)) + name
    block0 = (record(b"v2,tag,Trojan.Agent") + record(b"Plain.Name") + record(b"v2,two")).ljust(100, b"\0")
    block1 = record(b"Second.Block") + le32(600)
    compressed = [zlib.compress(block0), zlib.compress(block1), b"not zlib"]
    body, offsets = b"", []
    for c in compressed:
        offsets.append(8 + len(body))
        body += le32(len(c)) + c
    names = le32(1, 8 + len(body)) + body
    raw_sizes = [len(block0), len(block1), 64]
    index = le32(1, 4108) + le32(*(raw_sizes + [0] * (512 - 3))) + le32(*(offsets + [0] * (512 - 3))) + le32(3)
    yield b"\4" + struct.pack("<H", len(names)) + names + index
    # Rule text lines: extension, offset and range conditions, alternatives and conjunctions.
    yield b"\xff" + b"\n".join([b"Rule.Exe:ext,exe|off,0,4D5A", b"Rule.Head:off,0,FF52&orng,0,756C", b"Rule.Bad:foo,1",
                                 b"Rule.Far:orng,4000,4142", b"Rule.Mixed:ext,EXE&off,2,9000|ext,dll", b"NoColon", b" :ext,x"])


# --- device control: rules document, NUL, trusted-devices document; or one udev event ---

@seeds("device_control")
def device_control():
    import json
    def rule(dev_type, flags, device_id="", name="", decision=1, checked=True):
        return {"Checked": checked, "DeviceID": device_id, "DeviceName": name, "DevType": dev_type,
                "Flags": flags, "Decision": decision}
    # Classes by number: portable 1, optical 3, USB disk 5, net USB 27. Flags: 1 name, 2 ID,
    # 0x10 name exact, 0x20 ID exact. The fuzz entry asks about "USB\VID_1&PID_2&17" named
    # "Acme Flash Drive [/dev/sdb]".
    rules = {
        "USB": {"Type": 3, "Rules": [rule(5, 0x01, name="flash"), rule(5, 0x11, name="ACME FLASH DRIVE [/DEV/SDB]"),
                                      rule(5, 0x22, device_id="usb\\vid_1&pid_2&17", decision=2),
                                      rule(5, 0x02, device_id="VID_1&PID_2", checked=False)]},
        "CD": {"Type": 1, "Rules": [rule(3, 0x02, device_id="PID_2")]},
        "Portable": {"Type": 1, "Rules": [rule(1, 0x22, device_id="USB\\VID_1&PID_2&99"), rule(1, 0x22, device_id="USB\\VID_1&PID_2&")]},
        "NetUSB": {"Type": 2},
        "Floppy": {"Type": 0}, "Bluetooth": {"Type": "wrong kind", "Rules": {}},
    }
    trusted = {"USBTrustedDevices": [{"ID": "USB\\VID_1&PID_2&17", "Name": "Acme"}],
               "PORTABLETrustedDevices": [{"ID": "USB\\VID_1&PID_2&1"}], "CDTrustedDevices": "not a list"}
    yield json.dumps(rules).encode() + b"\0" + json.dumps(trusted).encode()
    yield json.dumps({"USB": {"Type": 0}, "CD": {"Type": 3}, "NetUSB": {"Type": 1, "Rules": [rule(27, 0x03, "VID", "Acme")]}}).encode()
    # The entry's device directory holds block nodes sdb (a USB disk whose USB device can be cut
    # off) and sdc (none above it).
    for event in (
        {"ACTION": "add", "ID_TYPE": "disk", "ID_BUS": "usb", "DEVNAME": "/dev/sdb",
         "ID_MODEL": "Flash_Drive", "ID_VENDOR": "Acme", "ID_SERIAL": "Acme_Flash_17"},
        {"ACTION": "change", "ID_TYPE": "disk", "ID_BUS": "usb", "DEVNAME": "/dev/sdc"},
        {"ACTION": "add", "ID_TYPE": "cd", "ID_BUS": "pci", "DEVNAME": "/dev/../sr0", "ID_CDROM": "1"},
        {"ACTION": "add", "ID_TYPE": "disk", "ID_BUS": "usb", "DEVNAME": "/dev/missing"},
        {"ACTION": "add", "ID_DRIVE_FLOPPY": "1", "DEVNAME": "/dev/fd0", "ID_BUS": "usb"},
        {"ACTION": "remove", "ID_TYPE": "disk", "ID_BUS": "usb", "DEVNAME": "/dev/sdc"},
        {"ACTION": "change", "ID_TYPE": "partition"}):
        yield json.dumps(event).encode()


# --- PE images: DOS header, COFF header, optional header, section table, section bodies ---

def pe_image(sections, entry=0x1000, pe64=False, directories=None, characteristics=0x0102,
             file_alignment=0x200, section_alignment=0x1000, subsystem=2, dll_characteristics=0x8140,
             stub=b"", timestamp=0x5F000000, checksum=0, overlay=b""):
    """sections: (name, characteristics, body, virtual size or None); bodies are laid out in
    order, each padded to the file alignment. directories: {index: (rva, size)}."""
    count = len(sections)
    optional_size = 0xF0 if pe64 else 0xE0
    lfanew = 0x40 + len(stub)
    headers = lfanew + 24 + optional_size + 40 * count
    align = lambda v, a: (v + a - 1) // a * a
    raw = align(headers, file_alignment)
    table, bodies, va = b"", b"", section_alignment
    code_size = data_size = 0
    for name, flags, body, vsize in sections:
        vsize = vsize if vsize is not None else max(len(body), 1)
        size = align(len(body), file_alignment)
        table += name.ljust(8, b"\0")[:8] + le32(vsize, va, size, raw + len(bodies) if body else 0, 0, 0) + b"\0" * 4 + le32(flags)
        if flags & 0x20:
            code_size += size
        else:
            data_size += size
        bodies += body.ljust(size, b"\0")
        va += align(vsize, section_alignment)
    dirs = [(0, 0)] * 16
    for index, value in (directories or {}).items():
        dirs[index] = value
    dos = (b"MZ\x90\0" + b"\0" * 56 + le32(lfanew))
    coff = b"PE\0\0" + struct.pack("<HHIIIHH", 0x8664 if pe64 else 0x14C, count, timestamp, 0, 0, optional_size, characteristics)
    if pe64:
        opt = struct.pack("<HBBIIIII", 0x20B, 14, 0, code_size, data_size, 0, entry, 0x1000) + struct.pack("<Q", 0x140000000)
    else:
        opt = struct.pack("<HBBIIIIII", 0x10B, 14, 0, code_size, data_size, 0, entry, 0x1000, 0x2000) + le32(0x400000)
    opt += le32(section_alignment, file_alignment) + struct.pack("<HHHHHH", 6, 0, 0, 0, 6, 0) + le32(0)
    opt += le32(va, raw, checksum) + struct.pack("<HH", subsystem, dll_characteristics)
    stack = struct.pack("<QQQQ", 0x100000, 0x1000, 0x100000, 0x1000) if pe64 else le32(0x100000, 0x1000, 0x100000, 0x1000)
    opt += stack + le32(0, 16) + b"".join(le32(r, z) for r, z in dirs)
    head = (dos + stub + coff + opt + table).ljust(raw, b"\0")
    return head + bodies + overlay


def x86_code(size, seed=1):
    """Plausible x86 code: prologue, calls, moves and returns, repeated to size bytes."""
    chunk = bytes([0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x10, 0x53, 0x56, 0x57, 0x8B, 0x45, 0x08, 0x50, 0xE8, 0x10, 0, 0, 0,
                   0x83, 0xC4, 0x04, 0x85, 0xC0, 0x74, 0x05, 0xB8, seed, 0, 0, 0, 0x5F, 0x5E, 0x5B, 0x8B, 0xE5, 0x5D, 0xC3, 0x90])
    return (chunk * (size // len(chunk) + 1))[:size]


# --- binary signatures: location NUL pattern lines; the input itself is then matched ---

@seeds("signature_compile")
def signature_compile():
    # Each pattern is the hex of text that stands elsewhere in the same input, so it matches.
    patterns = [b"34443541{0-40}39303030", b"3?4?3?4?{2}3930", b"34443541393030303a:RH;512;label;12345;0123456789abcdef0123456789ABCDEF",
                b"4D5A9000:XX;1:RH;1024;l;1;00000000000000000000000000000000;more", b"3444354139{5-9}3030", b"4D5A{}9000", b"4D5A9000"]
    yield b"*\0" + b"\n".join(patterns)
    yield b"*\0" + b"41414141{0-8}41414141\n41414141{0-64}42424242{0-64}41414141\n4142{5}4142{0-300}41424344\n" + b"AAAAxxAAAA" + b"AB" * 40 + b"ABCD"
    # Chains whose parts repeat densely: the chain ends spread past runs into a bitmap, and old
    # ends are pruned as the scan moves on.
    yield (b"*\0" + b"4142{5}4142{0-300}41424344\n41424142{0-200}4142{1}42434142\n414243{2-900}414243{0-40}4142434?\n"
           b"4142{0-4000}58595A\n4142{1-2}4142{1-2}4142\n" + b"AB" * 3000 + b"ABCD" + b"ABC" * 700 + b"XYZ")
    # A rolling-hash condition on a 512-byte window the input holds.
    window = bytes(range(48, 112)) * 8
    s1 = s2 = 0
    for b in window:
        s1 = (s1 + b) & 0xFFFF
        s2 = (s2 + s1) & 0xFFFF
    rolling = b":RH;512;w;%d;%s" % (s2 << 16 | s1, hashlib.md5(window).hexdigest().encode())
    yield b"*\0" + b"30313233" + rolling + b"\n3031{0-600}6F" + rolling + b"\n" + window
    # Locations placed in a PE image (after the second NUL): entry point and sections.
    image = pe_image([(b".text", 0x60000020, x86_code(0x1400), None), (b".data", 0xC0000040, b"DATA" * 300, None),
                      (b".rsrc", 0x40000040, b"RSRC" * 100, None)], entry=0x1010)
    patterns = b"5589EC83EC10\n8BEC{0-16}8B4508\n44415441\n52535243{1-8}5253\n"
    for location in (b"EP", b"EP+0,64", b"EP-16,64", b"EP+20,4", b"S0", b"S1+4,100", b"SL,4096", b"SL-8,16",
                     b"S7", b"100,3", b"EOF-64,64", b"0"):
        yield location + b"\0" + patterns + b"\0" + image
    image64 = pe_image([(b".text", 0x60000020, x86_code(0x800), None), (b".big", 0xC0000040, b"B" * 0x200, 0x200000)], pe64=True)
    yield b"EP+2,8\0" + patterns + b"\0" + image64


# --- matcher files: the first byte picks the reader (0 a matcher block, 1 the rolling index
# without its bucket words, 2 an index file's body without them) ---

def le16(*values):
    return b"".join(struct.pack("<H", v & 0xFFFF) for v in values)


def matcher_block(window, entries):
    """A built matcher's block. entries: (id, pattern, mask or None, anchor start, anchor length);
    an id with bit 31 set has no mask. Anchors form a trie whose nodes are written breadth first."""
    nodes = [{"key": None, "children": {}, "outputs": [], "depth": 0}]
    for entry in entries:
        _, pattern, _, start, length = entry
        node = nodes[0]
        for byte in pattern[start:start + length]:
            if byte not in node["children"]:
                child = {"key": byte, "children": {}, "outputs": [], "depth": node["depth"] + 1}
                node["children"][byte] = child
            node = node["children"][byte]
        node["outputs"].append(entry)
    order, i = [nodes[0]], 0
    while i < len(order):
        order.extend(order[i]["children"][k] for k in sorted(order[i]["children"]))
        i += 1
    placed = 0
    for node in order:
        node["first"] = placed if node["outputs"] else 0
        placed += len(node["outputs"])

    def kind(node):
        count = len(node["children"])
        return 255 if node is order[0] or count > 3 else count

    def record(node):
        count = len(node["outputs"])
        return bytes([kind(node)]) + bytes(31) + le32(node["first"]) + le16(count, count >> 16)

    out = le32(1) + bytes([window]) + le32(len(entries)) + record(order[0])
    for node in order:
        keys = sorted(node["children"])
        if kind(node) == 255:
            out += b"".join(struct.pack("<Q", 1 if k in keys else 0) for k in range(256))
        else:
            out += bytes(keys)
        out += b"".join(record(node["children"][k]) for k in keys)
    for node in order:
        for ident, pattern, mask, start, length in node["outputs"]:
            n = len(pattern)
            padded = (n + 3) & ~3
            size = 12 + padded + (n if mask is not None else 0)
            out += le16(size) + le32(ident) + le32(n) + le32(start << 16 | length)
            out += pattern + bytes(padded - n) + (mask if mask is not None else b"")
    return out


def rolling_block(windows, next_id):
    """The rolling index without its bucket words: per window size (512, 1024, 2048) the
    (checksum, MD5, id) of each given window."""
    def checksum(data):
        s1 = s2 = 0
        for b in data:
            s1 = (s1 + b) & 0xFFFF
            s2 = (s2 + s1) & 0xFFFF
        return s2 << 16 | s1
    out = b""
    for size in (512, 1024, 2048):
        chosen = [(w, i) for w, i in windows if len(w) == size]
        out += le32(len(chosen))
        out += b"".join(le32(checksum(w)) + hashlib.md5(w).digest() + le32(i) for w, i in chosen)
    return out + le32(next_id)


UNMASKED = 0x80000000


@seeds("matcher_load")
def matcher_load():
    full = b"\xff" * 12
    entries = [(UNMASKED | 1, b"ABCDEFGH", None, 0, 4),
               (UNMASKED | 2, b"xyABCDzz", None, 2, 4),
               (3, b"AB?DEF", b"\xff\xff\x0f\xff\xff\xff", 3, 3),
               (UNMASKED | 4, b"QR", None, 0, 2),
               (5, b"Q1R2S3T4", b"\xff\x00" * 4, 0, 1),
               (UNMASKED | 6, b"MZ\x90\x00PE\x00\x00", None, 4, 4)]
    entries += [(UNMASKED | (7 + k), bytes([0x61 + k]) + b"bcd", None, 0, 4) for k in range(5)]
    block = matcher_block(4, entries)
    yield b"\0" + block + b"ABCDEFGH xyABCDzz QR Q1R2S3T4 abcd ebcd" + b"ABCDEFGHQR" * 700
    yield b"\0" + matcher_block(8, [(UNMASKED | 1, b"0123456789", None, 1, 8), (2, b"0123456789", full[:10], 0, 8)]) + b"0123456789" * 3
    yield b"\0" + le32(0)
    # Anchors of two bytes and more only, one of them on common bytes with rare ones after it:
    # the scan keys on the rare bytes and holds hits back to report them in automaton order, and
    # the repeats fill the hit array until the scan pauses.
    rare = b"\x00\x00\x00\x00\xe7\x9a\x3c\x51\xd2\x6b\x8f\x14"
    block = matcher_block(4, [(UNMASKED | 1, rare, None, 0, 4), (UNMASKED | 2, b"AB", None, 0, 2),
                              (3, b"CDE?G", b"\xff\xff\xff\x00\xff", 0, 3), (UNMASKED | 4, b"XYZWXYZW", None, 4, 4)])
    yield b"\0" + block + (rare + b"ABCDEFG") * 40 + b"AB" * 9100 + b"XYZW" * 50
    window = bytes(range(256)) * 2
    yield b"\1" + rolling_block([(window, 1), (b"\x07" * 1024, 2), (bytes(range(256)) * 8, 3), (b"q" * 512, 4)], 5) + window + b"\x07" * 1100
    # An index file: part matcher, single-part matcher, rolling index, then the tables (next match
    # id, signature count, record offsets, and per part id its links to the parts before it).
    part = matcher_block(4, [(UNMASKED | 1, b"PART", None, 0, 4), (UNMASKED | 2, b"TWO!", None, 0, 4)])
    single = matcher_block(4, [(UNMASKED | 1, b"ONE!", None, 0, 4), (2, b"ON?!", b"\xff\xff\x00\xff", 0, 2)])
    rolling = rolling_block([(window, 1)], 2)
    link = le32(0) + le16(0, 10) + le32(1) + le32(8)
    tables = le32(3, 2) + le32(3) + le32(0, 8, 100) + le32(3) + le32(0) + le32(1) + link
    tables += le32(2) + link + le32(1) + le16(1, 4) + le32(2) + le32(0xFFFFFFFF)
    yield b"\2" + part + single + rolling + tables


@seeds("signature_match")
def signature_match():
    # Dense repeats of the chained parts: chain ends move from runs to a bitmap and are pruned.
    yield b"AB" * 3000 + b"ABCD" + b"ABC" * 700 + b"ABCA" * 50 + b"ABAB" * 400 + b"BCAB"
    yield b"\xff" * 5000 + b"\0" * 3000 + b"AAAA" * 2000 + b"BBBB" + b"AAAA" * 10
    yield b"0123456789abcdef" * 40 + b"0123" * 3
    yield b"\xde\xad\xbe\xef" * 50 + b"x" * 3990 + b"\xca\xfe\xba\xbe" + b"abcd0123efgh" * 10
    # PE images: signatures placed at the entry point and in the first and last sections.
    for entry in (0x1000, 0x1010, 0x2000, 0x9000):
        yield pe_image([(b".text", 0x60000020, x86_code(0x1400), None), (b".data", 0xC0000040, b"\0\0AB" * 300, None),
                        (b".rsrc", 0x40000040, b"RSRC" * 100, None)], entry=entry)
    yield pe_image([(b".text", 0x60000020, x86_code(0x800), None), (b".big", 0xC0000040, b"", 0x200000)], pe64=True)


# --- bundle entries: the first byte's low bit marks a later bundle; the rest is one entry read
# by every line reader and as each hash-record kind ---

@seeds("entry_readers")
def entry_readers():
    digest = b"0123456789abcdef0123456789ABCDEF"
    text = [b"Trojan.Pe:pe,*,4D5A9000", b"Any.Sig:any,0,100,41424344", b"Js.Sig:js,*,616C657274", b"Vbs.Sig:vbs,EOF-64,4D7367426F78",
            b"Rtf.Sig:rtf,*,7B5C727466", b"Pdf.Sig:pdf,*,25504446", b"Ole.Sig:cfb,*,D0CF11E0", b"Mem.Sig:memsig,*,E8????????",
            b"Cmd.Sig:memcmd,*,706F7765727368656C6C", b"Wmi.Sig:wmic,*,57696E3332", b"Elf.Sig:elf,*,7F454C46{0-16}0201",
            b"Roll.Sig:pe,*,30313233:RH;512;w;12345;" + digest, b"Short:pe,*", b"Bad:pe,*,XYZ", b"Two:pe,*,41414141:XX;1"]
    for later in (b"\0", b"\1"):
        yield later + b"\n".join(text) + b"\n"
    apps = [b"App.Name,1|2|3,*,4D5A9000", b"App.Wide,7,EP+0,64,5589EC:RH;512;w;1;" + digest, b"App.Bad,1|x,*,41424344",
            b"App.Many," + b"|".join(b"%d" % i for i in range(1100)) + b",*,41424344", b"App.Few,1,*"]
    yield b"\0" + b"\n".join(apps) + b"\n"
    yield b"\1" + b"Reg.Name:reg,48004B004C004D00\nReg.Bad:reg\nReg.Three:a,b,c\n"
    yield b"\0" + b"/tmp/entry-fuzz/*.exe\r\n/usr/local/bin/evil\n\n%TEMP%\\x.exe\n"
    yield b"\0" + b"Rule.Exe:e,0,4D5A\nRule.Head:o,0,7F454C46\nFlag.A:1,2|3,4,5|6|7,8,9,10|x\nFlag.B:17\nFlag.C:1:2\n"
    for later in (b"\0", b"\1"):
        yield later + b"Flag.Name:5\nFlag.Other:12\nFlag.Bad\n"
    md5 = bytes(range(16))
    def text8(t):
        return bytes([len(t)]) + t
    v1 = b"".join(text8(b"Hash.V1.%d" % i) + le32(100 + i) + bytes([i]) + md5[1:] for i in range(4))
    yield b"\0" + v1 + text8(b"N" * 200) + le32(1) + md5 + text8(b"cut")
    v2 = b"".join(text8(b"Hash.V2.%d" % i) + text8(t) + le32(i) + bytes([9 - i]) + md5[1:]
                  for i, t in enumerate([b"pe", b"any", b"js", b"vbs", b"rtf", b"pdf", b"cfb", b"elf"]))
    yield b"\0" + v2 + text8(b"x") + text8(b"T" * 40) + le32(1) + md5
    sha1 = bytes(range(20))
    yield b"\0" + b"".join(le32(i) + bytes([i]) + md5[1:] + sha1 for i in range(5))
    yield b"\0" + b"".join(text8(t) + le32(i) + bytes([i]) + md5[1:] + sha1 for i, t in enumerate([b"pe", b"any", b"pdf"]))
    category = text8(b"Cat.One") + le32(3) + le32(1, 2, 3) + le32(50) + md5
    category += text8(b"Cat.Many") + le32(1100) + le32(*range(1100)) + le32(51) + md5
    yield b"\1" + category + text8(b"Cat.Cut") + le32(2) + le32(1)


# --- PE engines: images over 44 KiB whose last sections the section checks look into ---

SECTION_PLAINTEXT = bytes([0x00, 0x8D, 0x4D, 0xEC, 0xC7, 0x01, 0x2E, 0x65, 0x78, 0x65, 0xC7, 0x41, 0x8D, 0x4D, 0xEC, 0xC7])


def marked_tail(body):
    """The 16 bytes before the body's last one sum to 255 in their low byte."""
    return body[:-17] + b"\x10" * 15 + b"\x0f" + b"\x01"


@seeds("pe_engines")
def pe_engines():
    cyclic = bytes(range(1, 256))
    code = (b"\x90" * 16 + x86_code(0x1000))[:0x1000]
    # Over 44 KiB, a last section whose marked tail starts the decryption searches.
    for size in (0x3400, 0xA000, 0xE000, 0x10000):
        last = marked_tail((cyclic * (size // 255 + 1))[:size])
        yield pe_image([(b".text", 0x60000020, code, None), (b".data", 0xC0000040, b"\0" * 0x1000, None),
                        (b".last", 0xE0000020, last, None)], entry=0x1000)
    # One section over 136 KiB: the tail check's window, with and without the known plaintext
    # where the search finds it; then the marked tail before the end.
    size = 0x23000
    for plaintext in (False, True):
        body = bytearray((cyclic * (size // 255 + 1))[:size])
        if plaintext:
            at = size - 0x11000 + 8 + 100
            body[at:at + 16] = SECTION_PLAINTEXT
        body[size - 0x201:size - 0x201 + 16] = b"\x10" * 15 + b"\x0f"
        yield pe_image([(b".big", 0x60000020, bytes(body), None)], entry=0x1000)
    yield from decrypting_stage_images()


# The decrypting stages of the section checks: a section whose last 0x3000 bytes (or wider
# windows) hold a key pair that the stage recognises, the start words one block back, and a body
# that the stage's walk decrypts into the marker words it tests. Each section is random bytes
# apart from what a stage needs, so that no other stage finds anything in it.

M64 = (1 << 64) - 1
M32 = (1 << 32) - 1
KNOWN = 0xFFFFFFFFFFFFFFD8  # the known plaintext word, -40
START_FIRST, START_SECOND = 0xFFFFFFFC, 0xFFFFFFF8
MARKER_LOAD, MARKER_NOPS = 0x0424448B, 0x90909090


class Section:
    def __init__(self, size, seed):
        state = seed
        out = bytearray()
        while len(out) < size:  # xorshift: any fixed noise does
            state ^= (state << 13) & M64
            state ^= state >> 7
            state ^= (state << 17) & M64
            out += struct.pack("<Q", state)
        self.b = out[:size]
        self.state = state

    def rand32(self):
        self.state ^= (self.state << 13) & M64
        self.state ^= self.state >> 7
        self.state ^= (self.state << 17) & M64
        return self.state & M32

    def q(self, at):
        return struct.unpack_from("<Q", self.b, at)[0]

    def put(self, at, value):
        struct.pack_into("<Q", self.b, at, value & M64)

    def d(self, at):
        return struct.unpack_from("<I", self.b, at)[0]

    def putd(self, at, value):
        struct.pack_into("<I", self.b, at, value & M32)


def pair_sum(section, hi, delta, tag, via_x=None):
    """A sum S = e + l whose two overlapping words the stage reads agree: the high half of
    S ^ KNOWN is the low half of (S + delta) ^ tag, or of S ^ x ^ tag with via_x."""
    if via_x is None:
        low = ((~hi ^ tag) - delta) & M32
    else:
        low = (~hi ^ via_x ^ tag) & M32
    return (hi << 32) | low


def plant_candidate(section, cq, ref, via_x=False):
    """The candidate words around cq and the ref words h, l, o at ref, ref + 24, ref + 48 that
    satisfy the four relations; returns (e, f or x)."""
    before, at = section.q(cq - 4), section.q(cq)
    h = section.q(ref)
    e = ((before ^ KNOWN) - h) & M64
    if via_x:
        x = before ^ KNOWN ^ at
        for offset, tag in ((0, 4), (24, 8)):
            total = pair_sum(section, section.rand32(), 0, tag, via_x=x & M32)
            section.put(cq + 20 + offset, total ^ KNOWN)
            section.put(cq + 24 + offset, total ^ x ^ tag)
            section.put(ref + 24 + offset, total - e)
        return e, x
    delta = (at - (before ^ KNOWN)) & M64
    for offset, tag in ((0, 4), (24, 8)):
        total = pair_sum(section, section.rand32(), delta & M32, tag)
        section.put(cq + 20 + offset, total ^ KNOWN)
        section.put(cq + 24 + offset, (total + delta) ^ tag)
        section.put(ref + 24 + offset, total - e)
    return e, (at - h) & M64


def plant_start(section, cq, ref, e, second, via_x=False):
    """The start words one block back (cq - 12, ref - 12): with w the ref word plus e,
    w ^ Q(cq - 16) is the first start word and (w + f - e) ^ Q(cq - 12), or w ^ x ^ Q(cq - 12),
    the second. second is f, or x with via_x."""
    low = section.rand32()
    if via_x:
        w = ((((low ^ second ^ START_SECOND) & M32)) << 32) | low
        following = w ^ second ^ START_SECOND
    else:
        delta = (second - e) & M64
        hi = section.rand32()
        w = (hi << 32) | (((hi ^ START_SECOND) - delta) & M32)
        following = (w + delta) ^ START_SECOND
    section.put(cq - 16, w ^ START_FIRST)
    section.putd(cq - 8, following >> 32)  # its first half is already in place
    section.put(ref - 12, w - e)


def plain_xor_masks(key, e, f, first_word_only=False):
    """What a walk XORs into a block's three words: the first word, then the next two, with
    key + e and key + f; the first XOR covers all eight bytes unless first_word_only."""
    first, second = (key + e) & M64, (key + f) & M64
    carried = 0 if first_word_only else first >> 32
    return first & M32, carried ^ (second & M32), second >> 32


def xgd_section(size, seed, r):
    """The search stage that takes its keys from the ciphertext a block before: recognition at r,
    the start one block back, and the walk from r + 4."""
    s = Section(size, seed)
    cq, ref = r + 20, r + 8
    # The start words one block back overlap h (the ref word), so h is solved with them.
    before, at = s.q(cq - 4), s.q(cq)
    delta = (at - (before ^ KNOWN)) & M64
    d2 = s.d(r + 8)
    d1 = (((d2 ^ START_SECOND) - delta) & M32) ^ START_FIRST
    carry = (((d1 ^ START_FIRST) + (delta & M32)) >> 32) & 1
    s.putd(r + 4, d1)
    s.putd(r + 12, d2 + (delta >> 32) + carry)
    e, f = plant_candidate(s, cq, ref)
    back = s.q(r + 4) ^ START_FIRST
    s.put(r - 4, back - e)
    assert ((s.q(r - 4) + f) ^ s.q(r + 8)) & M64 == START_SECOND
    # The walk: block k at t + 12k, keyed by the ciphertext of the 8 bytes before it.
    t = r + 4

    def set_plain(k, words):
        key = s.q(t + 12 * k - 8)
        masks = plain_xor_masks(key, e, f, first_word_only=True)
        for j, word in enumerate(words):
            if word is not None:
                s.putd(t + 12 * k + 4 * j, word ^ masks[j])

    set_plain(4, (0, None, None))  # the early word a multiple of four
    early = (s.d(t + 52) ^ plain_xor_masks(s.q(t + 40), e, f, first_word_only=True)[1]) << 32
    late = ((early + 4) & M64) // 4
    set_plain(10, (late & M32, late >> 32, None))
    set_plain(148, (MARKER_LOAD, 0, None))
    set_plain(200, (MARKER_NOPS, 0, None))
    return s.b


def split_key_section(size, seed, cq, ref, via_x):
    """The two stages that match a candidate against refs far before it and key the walk from
    the ref side: recognition, start one block back, markers after the walk."""
    s = Section(size, seed)
    e, second = plant_candidate(s, cq, ref, via_x)
    plant_start(s, cq, ref, e, second, via_x)
    t, r0 = cq - 16, ref - 12
    if via_x:
        # Each block's last two words become (key + e) ^ x ^ anchor, the anchor being the words
        # at t + 4 as they stand: for the first block once its first word is decrypted, for the
        # others the first block's result.
        first_key = (s.q(r0) + e) & M64
        anchor = (s.d(t + 4) ^ (first_key >> 32)) | (s.d(t + 8) << 32)
        anchor = first_key ^ second ^ anchor
        for k, marker in ((148, MARKER_LOAD), (200, MARKER_NOPS)):
            low = (second ^ anchor) & M32
            s.put(r0 + 12 * k, ((s.rand32() << 32) | low) - e)
            s.putd(t + 12 * k, marker ^ ((s.q(r0 + 12 * k) + e) & M32))
        return s.b

    def set_plain(k, words):
        masks = plain_xor_masks(s.q(r0 + 12 * k), e, second)
        for j, word in enumerate(words):
            if word is not None:
                s.putd(t + 12 * k + 4 * j, word ^ masks[j])

    set_plain(4, (0, 0, None))
    set_plain(10, (1, 0, None))  # (0 + 4) / 4
    set_plain(148, (MARKER_LOAD, 0, None))
    set_plain(200, (MARKER_NOPS, 0, None))
    return s.b


def with_tail(body, checked):
    """checked: the 16 bytes before the last non-zero one sum past 251, which sends the section
    to the three searching stages; otherwise they sum to nothing and only the other check may."""
    return body[:-17] + (b"\x10" * 15 + b"\x0f" if checked else b"\0" * 16) + b"\x01"


def decrypting_stage_images():
    code = (b"\x90" * 16 + x86_code(0x1000))[:0x1000]
    size = 0x12000

    def image(body, overlay=b""):
        return pe_image([(b".text", 0x60000020, code, None), (b".last", 0xE0000020, bytes(body), None)],
                        entry=0x1000, overlay=overlay)

    w0 = size - 0x3000
    yield image(with_tail(xgd_section(size, 3, w0 + 64), True))
    # The same search reached by the other check: its marked bytes 0x201 before the end, and an
    # image past 0x23000 bytes.
    body = bytearray(with_tail(xgd_section(size, 2, w0 + 64), False))
    body[size - 0x201:size - 0x201 + 16] = b"\x10" * 15 + b"\x0f"
    yield image(body, overlay=b"\0" * 0x12000)
    yield image(with_tail(split_key_section(size, 4, (size - 0xF000) + 8 + 0xC100, (size - 0xF000) + 0x2000, False), True))
    yield image(with_tail(split_key_section(size, 5, (size - 0xFF00) + 8 + 0xCC00, (size - 0xFF00) + 0x2000, True), True))


# --- PE parser: images whose section the hash sets know (512 bytes counting up by 7) ---

@seeds("pe_parser")
def pe_parser():
    known = bytes((i * 7) & 0xFF for i in range(512))
    yield pe_image([(b".text", 0x60000020, x86_code(0x400), None), (b".known", 0x40000040, known, None)], entry=0x1000)
    yield pe_image([(b".known", 0x60000020, known, None), (b".bss", 0xC0000080, b"", 0x4000)], entry=0x1000, pe64=True,
                   overlay=b"overlay" * 20)


# --- bundles and deltas: inputs starting with 'D' are also diffed from the delta base (300 'm') ---

@seeds("bundle_reader")
def bundle_reader():
    yield b"D" + b"m" * 280 + b"changed tail" + b"m" * 40
    yield b"D" + bytes(range(256)) * 3
    yield b"D" + (b"mmmmmmmmmx" * 90)


# --- control records: a settings byte (bit 0 root peer, bit 1 password stored, bits 2-3 the
# server: none, empty, 192.0.2.7, ::1; bit 4 peer gone), then the record: type, 7 reserved
# bytes, payload ---

@seeds("control_message")
def control_message():
    ROOT, STORED, SERVER_V4, SERVER_V6, GONE = 1, 2, 2 << 2, 3 << 2, 16

    def record(settings, kind, payload=b""):
        return bytes([settings, kind]) + bytes(7) + payload

    def password(text):
        return le32(0) + text  # the pid the request claims, then the password field

    yield record(ROOT | SERVER_V4, 14)
    yield record(ROOT | SERVER_V6, 14)
    yield record(SERVER_V4, 14)  # status is open to every user
    yield record(ROOT | STORED, 4, password(b""))
    yield record(ROOT | STORED, 4, password(b"secret"))
    yield record(ROOT | STORED, 4, password(b"secreT"))
    yield record(STORED, 4, password(b"secret"))
    # Text fields that run to their ends are refused before use.
    yield record(ROOT, 4, password(b"x" * 4096))
    yield record(0, 0, b"/" * 4096)
    yield record(0, 0, b"/tmp/a" + bytes(4090) + b"u" * 1024)
    # A user's scan, refused with a record for its path, to a peer that is gone.
    yield record(GONE, 0, b"/tmp/a")
    yield record(ROOT, 18, b"\1")
    yield record(0, 30)


# --- texts: the same bytes are read as UTF-8, as a file name and as UTF-16 units ---

@seeds("text_encoding")
def text_encoding():
    yield b"/tmp/caf\xc3\xa9/\xf0\x9f\x98\x80.txt"  # valid, with a pair
    yield b"/tmp/caf\xe9/latin-1"  # a byte outside any sequence
    yield b"\xc1\x81\xe0\x80\x80\xf0\x80\x80\x80"  # overlong forms the plain reader accepts
    yield b"\xed\xa0\x80\xed\xbf\xbf"  # encoded surrogates
    yield b"\xf4\x8f\xbf\xbf\xf4\x90\x80\x80\xf5\x80\x80\x80"  # the last code point and past it
    yield b"\xe2\x82x\xf0\x9f\x98"  # cut sequences
    yield b"\xf0\x90\x82\x80\xc2\x80"  # a pair whose low half lies in the escape range
    yield "\udbff\udfff x \ud800 y \udc80\u00e9".encode("utf-16-le", "surrogatepass")  # UTF-16 with lone halves
    yield "\u0101\u0800\uffff".encode("utf-16-le") + b"\0\0" + b"after zero"


def main():
    arguments = sys.argv[1:]
    corpus_root = os.path.join(ROOT, "build-fuzz", "seeds")
    if arguments[:1] == ["-o"]:
        corpus_root, arguments = arguments[1], arguments[2:]
    for target in arguments or sorted(SEEDS):
        directory = os.path.join(corpus_root, target)
        os.makedirs(directory, exist_ok=True)
        added = 0
        for data in SEEDS[target]():
            path = os.path.join(directory, hashlib.sha1(data).hexdigest())
            if not os.path.exists(path):
                with open(path, "wb") as out:
                    out.write(data)
                added += 1
        print(f"{target}: {added} new seeds")


if __name__ == "__main__":
    main()
