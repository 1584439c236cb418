#!/usr/bin/env python3
"""Writes the seed corpus of StorageFileFuzz: a storage file with two
entries, a chunk-table part file with two local chunks, and a preallocated
part file with one local chunk, all small and deterministic."""
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "StorageFile")
os.makedirs(here, exist_ok=True)


def text(value, width):
    return value.encode().ljust(width, b"\0")[:width]


def entry(path, size, chunk, records):
    n = (size + chunk - 1) // chunk
    out = text(path, 260) + text("v1", 32) + struct.pack("<IBqqiI", 1, 0, size, chunk * len(records), chunk, n)
    for i in range(n):
        state, part = records.get(i, (0, 0))
        out += struct.pack("<iqqi", state, i * chunk, part, min(chunk, size - i * chunk))
    return out


def write(name, data):
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)


write("storage", struct.pack("<II", 2, 2) + entry("D/a.kva", 5000, 1024, {1: (3, 0)}) + entry("D/b", 100, 64, {}))

size, chunk = 3000, 1024
n = (size + chunk - 1) // chunk
table_end = 52 + 20 * n
part = struct.pack("<I", 2) + text("v1", 32) + struct.pack("<Iqi", 0, size, chunk)
records = {0: table_end + chunk, 2: table_end}
for i in range(n):
    offset = records.get(i, 0)
    part += struct.pack("<iqq", 3 if offset else 0, offset, offset)
part += b"\x22" * chunk + b"\x11" * chunk
write("chunktable", part)

pre = b"\x33" * size + bytes([0x40]) + b"ptv3" + struct.pack("<I", 3) + text("v1", 32) + struct.pack("<Iqi", 0, size, chunk)
write("preallocated", pre)
