#!/usr/bin/env python3
"""Writes hand-made seed inputs into fuzz/corpus/<target>/, named by the SHA-1 of their content as
libFuzzer names what it keeps. Each seed shows a construct of its format that random mutation is
slow to find. The kept corpora hold only the seeds that reached code nothing else there reaches
(the rest were merged away), so run it into a scratch copy and merge from there.

    fuzz/support/make_seeds.py [-o corpus root] [target...]   (default: fuzz/corpus, every target)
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
    for event in (
        {"ACTION": "add", "ID_TYPE": "disk", "ID_BUS": "usb", "DEVNAME": "/nonexistent-fuzz-device-directory/sdb",
         "ID_MODEL": "Flash_Drive", "ID_VENDOR": "Acme", "ID_SERIAL": "Acme_Flash_17"},
        {"ACTION": "add", "ID_TYPE": "cd", "ID_BUS": "pci", "DEVNAME": "/nonexistent-fuzz-device-directory/../sr0", "ID_CDROM": "1"},
        {"ACTION": "add", "ID_DRIVE_FLOPPY": "1", "DEVNAME": "/dev/fd0", "ID_BUS": "usb"},
        {"ACTION": "remove", "ID_TYPE": "disk", "ID_BUS": "usb", "DEVNAME": "/nonexistent-fuzz-device-directory/sdc"},
        {"ACTION": "change", "ID_TYPE": "partition"}):
        yield json.dumps(event).encode()


# --- binary signatures: location NUL pattern lines; the input itself is then matched ---

@seeds("signature_compile")
def signature_compile():
    # Each pattern is the hex of text that stands elsewhere in the same input, so it matches.
    patterns = [b"34443541{0-40}39303030", b"3?4?3?4?{2}3930", b"34443541393030303a:RH;512;label;12345;0123456789abcdef0123456789ABCDEF",
                b"4D5A9000:XX;1:RH;1024;l;1;00000000000000000000000000000000;more", b"3444354139{5-9}3030", b"4D5A{}9000", b"4D5A9000"]
    yield b"*\0" + b"\n".join(patterns)
    yield b"*\0" + b"41414141{0-8}41414141\n41414141{0-64}42424242{0-64}41414141\n4142{5}4142{0-300}41424344\n" + b"AAAAxxAAAA" + b"AB" * 40 + b"ABCD"


def main():
    arguments = sys.argv[1:]
    corpus_root = os.path.join(ROOT, "fuzz", "corpus")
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
