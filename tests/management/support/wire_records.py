#!/usr/bin/env python3
"""Decodes what the agent sends the management server for report and quarantine lists, written
independently of the agent from the published layouts, as the tests' oracle.

Usage: wire_records.py <report|quarantine> <request type> <file of bytes after the header>
[<count of quarantine entries>]. Prints one JSON object per record."""
import json
import struct
import sys


def read_text(data, at):
    (count,) = struct.unpack_from("<i", data, at)
    at += 4
    units = data[at:at + 2 * count]
    assert len(units) == 2 * count and count >= 1, "short text"
    assert units[-2:] == b"\0\0", "text without its closing zero"
    return units[:-2].decode("utf-16-le", "surrogatepass"), at + 2 * count


def reports(data, kind):
    fields, wide = {5005: (7, False), 5053: (7, True), 5106: (40, True)}[kind]
    at = 0
    while at < len(data):
        start = at
        record = dict(zip(("id", "date", "type", "subType"), struct.unpack_from("<4i", data, at)))
        at += 16
        form = "<%dq" % fields if wide else "<%di" % fields
        record["i"] = list(struct.unpack_from(form, data, at))
        at += struct.calcsize(form)
        record["w"] = []
        for _ in range(fields):
            text, at = read_text(data, at)
            record["w"].append(text)
        if wide:
            record["consoleUsername"], at = read_text(data, at)
            record["mac"] = data[at:at + 6].hex()
            record["guid"] = data[at + 6:at + 22].hex()
            at += 22
            record["hddSerial"], at = read_text(data, at)
        record["size"] = at - start
        print(json.dumps(record))


def quarantine(data, count):
    at = 0
    for _ in range(count):
        ident, size, date = struct.unpack_from("<3i", data, at)
        name = data[at + 12:at + 524]
        location = data[at + 524:at + 1044]
        malware = data[at + 1044:at + 1172]
        assert name[-2:] == b"\0\0" and location[-2:] == b"\0\0" and malware[-1:] == b"\0"
        at += 1172
        content = data[at:at + size]
        assert len(content) == size, "stored copy cut short"
        at += size

        def text(units):
            return units.decode("utf-16-le", "surrogatepass").split("\0", 1)[0]

        print(json.dumps({"id": ident, "filesize": size, "date": date, "filename": text(name),
                          "originalLocation": text(location),
                          "malwareName": malware.split(b"\0", 1)[0].decode("latin-1"),
                          "content": content.hex()}))
    assert at == len(data), "bytes after the last entry"


data = open(sys.argv[3], "rb").read()
if sys.argv[1] == "report":
    reports(data, int(sys.argv[2]))
else:
    quarantine(data, int(sys.argv[4]))
