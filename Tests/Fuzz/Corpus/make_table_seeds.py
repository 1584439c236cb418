#!/usr/bin/env python3
"""Writes the seed corpus of KvaNewTablesFuzz: stored bit-packed block and hash
table bodies, each behind the selector byte of the target (bit 0: hash table;
bit 1: read the block table with the MD5-check bit). The bodies follow the
layout the tables store (see Installer/Core/Kavra/SFileTablesBuffer.cpp);
run this again after changing it.
"""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
folder = os.path.join(here, "KvaNewTables")


def bits_value(values, width):
    """Packs values of width bits each, least significant bit first."""
    total = 0
    for i, value in enumerate(values):
        total |= (value & ((1 << width) - 1)) << (i * width)
    return total


def pack(total, bit_count):
    return total.to_bytes((bit_count + 7) // 8, "little")


def block_body(entries, flags, check_width, md5_bit):
    index_width = (len(flags) - 1).bit_length() if len(flags) >= 2 else 0
    widths = [max(e[i] for e in entries).bit_length() for i in range(3)] + [index_width, md5_bit]
    starts = [sum(widths[:i]) for i in range(5)]
    per_entry = sum(widths)
    packed = 0
    for n, (offset, file_size, stored, flag_index) in enumerate(entries):
        fields = [offset, file_size, stored, flag_index, 0]
        for value, start, width in zip(fields, starts, widths):
            packed |= (value & ((1 << width) - 1)) << (n * per_entry + start)
    packed_bytes = pack(packed, len(entries) * per_entry)
    checks = pack(bits_value([0x123456789ABC + n for n in range(len(entries))], check_width),
                  len(entries) * check_width)
    total = 76 + 4 * len(flags) + len(packed_bytes) + len(checks)
    head = struct.pack("<IIII", total, len(entries), 0, per_entry)
    head += struct.pack("<5I", *starts) + struct.pack("<5I", *widths)
    head += struct.pack("<IIIII", check_width, 0, check_width, len(checks), len(flags))
    return head + struct.pack("<%dI" % len(flags), *flags) + packed_bytes + checks


def hash_body(count, key_width, tags, indices):
    slots = max(1, count * 100 // 75)
    width = count.bit_length()
    index = pack(bits_value(indices + [(1 << width) - 1] * (slots - len(indices)), width), slots * width)
    total = 32 + slots + len(index)
    head = struct.pack("<IIIIIIII", total, count, slots, key_width, width, 0, width, len(index))
    return head + bytes(tags + [0] * (slots - len(tags))) + index


def write(name, selector, body):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes([selector]) + body)


entries = [(44, 3000, 1200, 0), (1244, 40000, 40000, 1), (41244, 70000, 30000, 0)]
write("block-three", 0x00, block_body(entries, [0x80000200, 0x80000000], 56, 1))
write("block-md5check", 0x02, block_body(entries, [0x80000200, 0x80000000], 56, 1))
write("block-one-flag", 0x00, block_body(entries[:1], [0x80000000], 8, 0))
write("hash-three", 0x01, hash_body(3, 64, [0x91, 0, 0xC3, 0xA7], [2, 0, 1, 3]))
write("hash-narrow", 0x01, hash_body(5, 16, [0x81, 0x82, 0, 0, 0x85, 0x86], [0, 1, 3, 3, 2, 4]))
