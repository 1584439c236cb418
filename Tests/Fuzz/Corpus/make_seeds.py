#!/usr/bin/env python3
"""Writes the seed corpora of SCompDecompressFuzz and PkwareFuzz.

Each seed starts with the output capacity as 16-bit little-endian, followed by
a stored sector block (SCompDecompress) or a PKWARE DCL stream (Pkware). The
seeds are small and deterministic; run this again after changing the framing.
"""
import bz2
import lzma
import os
import struct
import zlib

here = os.path.dirname(os.path.abspath(__file__))


def write(folder, name, capacity, body):
    path = os.path.join(here, folder)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(struct.pack("<H", capacity) + body)


def zero_runs(data):
    out = bytearray(struct.pack(">I", len(data)))
    literal = bytearray()

    def flush():
        while literal:
            part = literal[:128]
            del literal[:128]
            out.append(0x80 | (len(part) - 1))
            out.extend(part)

    i = 0
    while i < len(data):
        j = i
        while j < len(data) and data[j] == 0 and j - i < 130:
            j += 1
        if j - i >= 3:
            flush()
            out.append(j - i - 3)
            i = j
        else:
            literal.append(data[i])
            i += 1
    flush()
    return bytes(out)


def lzma_block(data):
    f = {"id": lzma.FILTER_LZMA1, "lc": 3, "lp": 0, "pb": 2, "dict_size": 1 << 12}
    raw = lzma.compress(data, format=lzma.FORMAT_RAW, filters=[f])
    return bytes([0x12, 0, 3 + 45 * 2]) + struct.pack("<IQ", 1 << 12, len(data)) + raw


class Dcl:
    """A writer of PKWARE DCL streams with plain literals."""

    LENGTH_BITS = [2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 7, 7]
    DISTANCE_BITS = [2] + [4] * 2 + [5] * 4 + [6] * 15 + [7] * 26 + [8] * 16
    LENGTH_BASE = [3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264]
    LENGTH_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8]

    @staticmethod
    def canonical(lengths):
        codes, code = [0] * len(lengths), 0
        for bits in range(1, 14):
            for symbol, length in enumerate(lengths):
                if length == bits:
                    codes[symbol] = code
                    code += 1
            code <<= 1
        return codes

    def __init__(self, dictionary_bits):
        self.bits = dictionary_bits
        self.out, self.buffer, self.count = bytearray([0, dictionary_bits]), 0, 0
        self.length_codes = self.canonical(self.LENGTH_BITS)
        self.distance_codes = self.canonical(self.DISTANCE_BITS)

    def put(self, value, n):
        for i in range(n):
            self.buffer |= ((value >> i) & 1) << self.count
            self.count += 1
            if self.count == 8:
                self.out.append(self.buffer)
                self.buffer, self.count = 0, 0

    def code(self, codes, lengths, symbol):
        for i in range(lengths[symbol] - 1, -1, -1):
            self.put(((codes[symbol] >> i) & 1) ^ 1, 1)

    def literal(self, byte):
        self.put(0, 1)
        self.put(byte, 8)

    def length(self, n):
        self.put(1, 1)
        symbol = 1 if n == 2 else 0 if n == 3 else max(s for s in range(16) if self.LENGTH_BASE[s] <= n)
        self.code(self.length_codes, self.LENGTH_BITS, symbol)
        self.put(n - self.LENGTH_BASE[symbol], self.LENGTH_EXTRA[symbol])

    def copy(self, n, distance):
        self.length(n)
        low = 2 if n == 2 else self.bits
        d = distance - 1
        self.code(self.distance_codes, self.DISTANCE_BITS, d >> low)
        self.put(d & ((1 << low) - 1), low)

    def finish(self):
        self.length(519)
        return bytes(self.out) + (bytes([self.buffer]) if self.count else b"")


text = (b"Setup checks every sector of the archive before it installs. " * 40)[:2000]
sparse = bytes(300) + b"KVA\x1a" + bytes(500) + b"(listfile)" + bytes(200)
records = b"".join(b"entry%04d" % i + bytes(23) for i in range(40))

# Stored sector blocks.
write("SCompDecompress", "zlib", len(text), b"\x02" + zlib.compress(text, 9))
write("SCompDecompress", "bzip2", len(text), b"\x10" + bz2.compress(text, 9))
write("SCompDecompress", "lzma", len(text), lzma_block(text))
write("SCompDecompress", "zero-runs", len(sparse), b"\x20" + zero_runs(sparse))
write("SCompDecompress", "zero-runs-zlib", len(records), b"\x22" + zlib.compress(zero_runs(records)))
write("SCompDecompress", "zero-runs-bzip2", len(records), b"\x30" + bz2.compress(zero_runs(records)))
write("SCompDecompress", "raw", 16, b"\x02raw sixteen by")

dcl = Dcl(4)
for byte in b"AI":
    dcl.literal(byte)
dcl.copy(11, 2)
write("SCompDecompress", "pkware", 13, b"\x08" + dcl.finish())

# PKWARE DCL streams.
write("Pkware", "known", 13, bytes([0x00, 0x04, 0x82, 0x24, 0x25, 0x8F, 0x80, 0x7F]))
for bits in (4, 5, 6):
    dcl = Dcl(bits)
    for byte in text[:120]:
        dcl.literal(byte)
    dcl.copy(2, 100)
    dcl.copy(300, 61)
    dcl.copy(518, 1)
    write("Pkware", "copies-%d" % bits, 120 + 2 + 300 + 518, dcl.finish())
write("Pkware", "coded-literals", 64, bytes([0x01, 0x06]) + bytes(range(0x40, 0x60)))
