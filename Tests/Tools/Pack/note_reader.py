#!/usr/bin/env python3
"""A reader of archives written from doc/archive-format.md alone: the fixed
values come from the constants header, everything else from the note's rules.

  note_reader.py CONSTANTS_H ARCHIVE

prints one JSON object, name -> hex MD5 of its bytes, for every name in the
listfile. Fails (exit 1, reason on standard error) on a sector sum, MD5 chunk
or recorded CRC-32/MD5 that does not match.
"""

import bz2
import hashlib
import json
import lzma
import re
import struct
import sys
import zlib

M = 0xFFFFFFFF


def fail(text):
    sys.stderr.write("note_reader: " + text + "\n")
    sys.exit(1)


def constants(path):
    text = open(path).read()
    c = {k: int(v, 16) for k, v in re.findall(r"(k_\w+) = (0x[0-9A-Fa-f]+);", text)}
    body = text[text.index("k_keyTable"):]
    body = body[body.index("{"):]
    words = [int(w, 16) for w in re.findall(r"0x[0-9A-Fa-f]+", body)][:1280]
    c["table"] = [words[256 * i:256 * (i + 1)] for i in range(5)]
    return c


C = {}


def name_hash(name, kind):
    r, m = C["k_hashSeedA"], C["k_hashSeedB"]
    for b in name:
        c = b - 32 if 0x61 <= b <= 0x7A else 0x5C if b == 0x2F else b
        r = C["table"][kind][c] ^ ((r + m) & M)
        m = (c + r + m + (m << 5) + 3) & M
    return r


def decipher(data, key):
    out = bytearray(data)
    m = C["k_hashSeedB"]
    for i in range(len(data) // 4):
        m = (m + C["table"][4][key & 0xFF]) & M
        p = struct.unpack_from("<I", data, 4 * i)[0] ^ ((key + m) & M)
        struct.pack_into("<I", out, 4 * i, p)
        key = ((((~key) << 21) + C["k_keyScheduleAddend"]) & M) | (key >> 11)
        m = (p + m + (m << 5) + 3) & M
    return bytes(out)


def rle_zero(data):
    if len(data) < 5:
        fail("RLE-zero stream of %d bytes" % len(data))
    size = struct.unpack(">I", data[:4])[0]
    out, pos = bytearray(), 4
    while pos < len(data):
        b = data[pos]
        pos += 1
        missing = size - len(out)
        if b & 0x80:
            n = min((b & 0x7F) + 1, missing)
            if n > len(data) - pos:
                fail("literal token past the end")
            out += data[pos:pos + n]
            pos += n
        else:
            out += bytes(min(b + 3, missing))
    return bytes(out) + bytes(size - len(out))


def unit(data, plain):
    if len(data) == plain:
        return data
    if len(data) > plain:
        fail("unit longer than its plain size")
    method, body = data[0], data[1:]
    decode = {0x02: zlib.decompress, 0x10: bz2.decompress, 0x20: rle_zero,
              0x12: lambda b: lzma.decompress(b[1:], format=lzma.FORMAT_ALONE),
              0x22: lambda b: rle_zero(zlib.decompress(b)), 0x30: lambda b: rle_zero(bz2.decompress(b))}
    if method not in decode:
        fail("method %02x" % method)
    out = decode[method](body)
    if len(out) != plain:
        fail("unit of %d bytes for %d" % (len(out), plain))
    return out


def main():
    C.update(constants(sys.argv[1]))
    f = open(sys.argv[2], "rb").read()
    start = 0
    while True:
        if start + 44 > len(f):
            fail("no archive header")
        magic = f[start:start + 4]
        if magic == b"KLV\x1b":
            start += struct.unpack_from("<I", f, start + 8)[0] or 512
            continue
        if magic == b"KLV\x1a":
            break
        start += 512
    a = f[start:]
    size, size32, version, shift, hpos, bpos, hn, bn = struct.unpack_from("<IIHHIIII", a, 4)
    if version in (0, 1, 2) and (size, version) not in ((32, 0), (44, 1), (68, 2), (44, 2)):
        fail("header size")
    if version > 2 and size < 208:
        fail("header size")
    hi = 0
    if version:
        hi, hhi, bhi = struct.unpack_from("<QHH", a, 32)
    chunk = 0
    if version > 2:
        if hashlib.md5(a[:0xC0]).digest() != a[0xC0:0xD0]:
            fail("header digest")
        asize = struct.unpack_from("<Q", a, 0x2C)[0]
        chunk = struct.unpack_from("<i", a, 0x6C)[0]
    else:
        end = bpos + 16 * bn
        asize = hi + 2 * bn if hi else (end if end < 2 ** 32 and end < size32 else size32)
    sector = 512 << (shift % 32)

    def table(pos, stored, plain, key):
        data = decipher(a[pos:pos + stored], key)
        return unit(data, plain) if stored < plain else data[:plain]

    hashes = table(hpos, (bpos - hpos) & M, 16 * hn, C["k_hashTableKey"])
    blocks_raw = table(bpos, ((hi or asize) - bpos) & M, 16 * bn, C["k_blockTableKey"])
    blocks = [list(struct.unpack_from("<4I", blocks_raw, 16 * i)) for i in range(bn)]
    if hi:
        for i, (h,) in enumerate(struct.iter_unpack("<H", a[hi:hi + 2 * bn])):
            blocks[i][0] |= h << 32

    def lookup(name):
        i = name_hash(name, 0) & (hn - 1)
        ca, cb = name_hash(name, 1), name_hash(name, 2)
        for _ in range(hn):
            a_, b_, loc, plat, _r, block = struct.unpack_from("<IIHBBI", hashes, 16 * i)
            if block == M:
                return None
            if (a_, b_) == (ca, cb) and block != 0xFFFFFFFE:
                return block
            i = (i + 1) & (hn - 1)
        return None

    def read(name):
        b = lookup(name)
        if b is None:
            return None, None
        pos, stored, fsize, flags = blocks[b]
        raw = a[pos:pos + stored]
        if chunk > 0 and stored:
            n = (stored + chunk - 1) // chunk
            sums = a[pos + stored:pos + stored + 16 * n]
            if sums != b"".join(hashlib.md5(raw[i * chunk:(i + 1) * chunk]).digest() for i in range(n)):
                fail("%s: MD5 chunks" % name)
        if fsize == 0:
            return b"", b
        key = None
        if flags & 0x000F0000:
            base = re.split(rb"[\\/]", name)[-1]
            key = name_hash(base, 3)
            if flags & 0x00020000:
                key = ((key + pos) & M) ^ fsize
        dec = (lambda d, k: decipher(d, k & M)) if key is not None else (lambda d, k: d)
        if not flags & 0xFF00:
            return b"".join(dec(raw[i:i + sector], (key or 0) + i // sector) for i in range(0, fsize, sector)), b
        if flags & 0x01000000:
            return unit(dec(raw, key or 0), fsize), b
        n = (fsize - 1) // sector + 1
        long_table = 4 * n + 8 <= stored
        offs = struct.unpack("<%dI" % (n + (2 if long_table else 1)),
                             dec(raw[:4 * n + (8 if long_table else 4)], (key or 0) - 1))
        sums = None
        if offs[0] >= 4 * n + 8 and offs[n + 1] != offs[n]:
            sums = struct.unpack("<%dI" % n, unit(raw[offs[n]:offs[n + 1]], 4 * n))
        if not flags & 0x200:
            fail("%s: implode is not decoded here" % name)
        pieces = []
        for i in range(n):
            piece = dec(raw[offs[i]:offs[i + 1]], (key or 0) + i)
            if sums and sums[i] and (zlib.adler32(piece, 0) or M) != sums[i]:
                fail("%s: sector %d sum" % (name, i))
            pieces.append(unit(piece, min(sector, fsize - i * sector)))
        return b"".join(pieces), b

    listfile, _ = read(b"(listfile)")
    names = [n for n in re.split(rb"\r\n|\r|\n", listfile or b"") if n]
    attributes, _ = read(b"(attributes)")
    crcs = md5s = None
    if attributes:
        flags = struct.unpack_from("<I", attributes, 4)[0]
        at = 8
        if flags & 1:
            crcs = struct.unpack_from("<%dI" % bn, attributes, at)
            at += 4 * bn
        if flags & 2:
            at += 8 * bn
        if flags & 4:
            md5s = [attributes[at + 16 * i:at + 16 * i + 16] for i in range(bn)]
    result = {}
    for name in names:
        data, b = read(name)
        if data is None:
            fail("%s not found" % name)
        if crcs and crcs[b] and crcs[b] != zlib.crc32(data):
            fail("%s: CRC-32" % name)
        if md5s and any(md5s[b]) and md5s[b] != hashlib.md5(data).digest():
            fail("%s: MD5" % name)
        result[name.decode("utf-8", "replace")] = hashlib.md5(data).hexdigest()
    print(json.dumps(result, sort_keys=True))


if __name__ == "__main__":
    main()
