#!/usr/bin/env python3
"""Prints, for each mail file given, what Python's email package finds in it: one line per file,
"file<TAB>count", then one line per part below the message itself, in walk order:
"maintype/subtype<TAB>disposition<TAB>transfer-encoding<TAB>hex of the part's bytes". The bytes
are get_payload(decode=True) for an attachment, empty for a multipart container, and the raw
payload otherwise."""
import email
import email.policy
import sys


def part_bytes(part):
    if part.is_multipart():
        return b""
    if part.get_content_disposition() == "attachment":
        return part.get_payload(decode=True) or b""
    raw = part.get_payload()
    if isinstance(raw, list):
        return b""
    return raw.encode("ascii", "surrogateescape")


for path in sys.argv[1:]:
    with open(path, "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.compat32)
    parts = list(message.walk())[1:]
    print(f"{path}\t{len(parts)}")
    for part in parts:
        disposition = part.get_content_disposition() or ""
        encoding = (part.get("Content-Transfer-Encoding") or "").strip().lower()
        print(f"{part.get_content_type()}\t{disposition}\t{encoding}\t{part_bytes(part).hex()}")
