#!/usr/bin/env python3
"""Writes the seeds of the partial-file fuzz target into PartialFile/: a
complete plain copy, a partial file with two of three blocks, one whose
trailer names another file version, one with small blocks, and a file too
short for a trailer."""
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "PartialFile")


def trailer(version, size, block, form=3):
    return b"ptv3" + struct.pack("<IIqI", form, version, size, block)


def main():
    os.makedirs(here, exist_ok=True)
    size = 40000
    data = bytes((i * 31) & 0xFF for i in range(size))
    small = 5000
    small_bitmap = bytes([0x55] * ((((small + 1023) // 1024) + 7) // 8))
    seeds = {
        "complete": data,
        "two-blocks": data + b"\x05" + trailer(7, size, 16384),
        "other-version": data + b"\x07" + trailer(8, size, 16384),
        "small-blocks": data[:small] + small_bitmap + trailer(1, small, 1024),
        "tiny": b"ptv",
    }
    for name, content in seeds.items():
        with open(os.path.join(here, name), "wb") as out:
            out.write(content)


if __name__ == "__main__":
    main()
