#!/usr/bin/env python3
"""Writes a file in the block layout of the range transport.

make_blocks.py SOURCE OUT BLOCK SPLIT

Every BLOCK data bytes are followed by the lower-case hexadecimal MD5 of those
bytes. With SPLIT > 0 the stored stream is cut into pieces of
SPLIT + (SPLIT // BLOCK) * 32 bytes named OUT.0, OUT.1, ...; otherwise it is
written to OUT. BLOCK 0 copies the data unchanged.
"""
import hashlib
import sys


def main():
    source, out, block, split = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    data = open(source, 'rb').read()
    if block <= 0:
        stored = data
    else:
        parts = []
        for i in range(0, len(data), block):
            chunk = data[i:i + block]
            parts.append(chunk + hashlib.md5(chunk).hexdigest().encode())
        stored = b''.join(parts)
    if split > 0 and block > 0:
        piece = split + (split // block) * 32
        for n, i in enumerate(range(0, len(stored), piece)):
            with open('%s.%d' % (out, n), 'wb') as f:
                f.write(stored[i:i + piece])
    else:
        with open(out, 'wb') as f:
            f.write(stored)


if __name__ == '__main__':
    main()
