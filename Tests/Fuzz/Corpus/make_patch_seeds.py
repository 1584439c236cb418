#!/usr/bin/env python3
"""Writes the seed corpus of PatchFuzz into Patch/.

Each seed is: a flags byte (bit 0: take the destination size from the patch),
the destination size and the source size as 16-bit little-endian, the source
bytes, then a patch in one of the forms the patch library reads. The seeds are
small and deterministic; run this again after changing the framing.
"""
import hashlib
import os
import struct
import zlib

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "Patch")


def sm(value):
    """32-bit sign-and-magnitude."""
    return (0x80000000 | -value) if value < 0 else value


def bsdiff(triples, diff, extra, dest_size):
    control = b"".join(struct.pack("<III", sm(x), sm(y), sm(z)) for x, y, z in triples)
    header = b"BSDIFF40" + b"".join(struct.pack("<II", v, 0) for v in (len(control), len(diff), dest_size))
    return header + control + diff + extra


def runs(data):
    out = bytearray()
    i = 0
    while i < len(data):
        j = i
        while j < len(data) and data[j] == 0 and j - i < 128:
            j += 1
        if j - i >= 2:
            out.append(j - i - 1)
            i = j
            continue
        j = i
        while j < len(data) and j - i < 128 and not (data[j] == 0 and j + 1 < len(data) and data[j + 1] == 0):
            j += 1
        j = max(j, i + 1)
        out.append(0x80 | (j - i - 1))
        out.extend(data[i:j])
        i = j
    return bytes(out)


def chunked(kind, data, source, dest):
    body = b"MD5_" + struct.pack("<I", 40) + hashlib.md5(source).digest() + hashlib.md5(dest).digest()
    body += b"XFRM" + struct.pack("<I", 12 + len(data)) + kind + data
    return b"PTCH" + struct.pack("<III", 16 + len(body), len(source), len(dest)) + body


def legacy(flags, data, source, dest_size):
    return struct.pack("<HBBIIIII", 24, 4, flags, zlib.crc32(source), len(source), dest_size, 0, 0) + data


def write(name, source, dest_size, patch, flags=1):
    os.makedirs(here, exist_ok=True)
    with open(os.path.join(here, name), "wb") as f:
        f.write(struct.pack("<BHH", flags, dest_size, len(source)) + source + patch)


source = b"the quick brown fox jumps over the lazy dog, twice: the quick brown fox"
dest = source[:10] + b"red" + source[15:40] + b"!!" + source[40:]
diff = bytes((dest[i] - source[i]) & 0xFF for i in range(10))
extra = b"red" + dest[13:38] + b"!!"
# 10 bytes against the source, 30 new ones, then the rest against source[40:].
tail = len(dest) - 40
patch = bsdiff([(10, 30, 30), (tail, 0, 0)], diff + bytes(tail), extra, len(dest))

write("bsdiff-raw", source, len(dest), patch, flags=0)
write("chunked-bsdp", source, len(dest), chunked(b"BSDP", patch, source, dest))
write("chunked-bsd0", source, len(dest), chunked(b"BSD0", struct.pack("<I", len(patch)) + runs(patch), source, dest))
write("chunked-copy", source, len(source), chunked(b"COPY", b"", source, source))
write("chunked-coup", source, len(dest), chunked(b"COUP", b"\x01" * 8, source, dest))
write("legacy-bsdp", source, len(dest), legacy(2, patch, source, len(dest)))
write("legacy-bsd0", source, len(dest), legacy(4, struct.pack("<I", len(patch) + 24) + runs(patch), source, len(dest)))
write("legacy-copy", source, len(dest), legacy(1, dest, source, len(dest)))
write("legacy-cpog", source, len(dest), legacy(16, dest, source, len(dest)))
write("rle-raw", source, len(dest), struct.pack("<I", len(patch)) + runs(patch), flags=0)
