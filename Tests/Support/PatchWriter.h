// A small writer of binary patches for tests and benchmarks, and the bridge to
// Debian's bsdiff and bspatch: their patches are turned into our uncompressed layout.
#pragma once

#include "Support/RunProgram.h"

#include <algorithm>
#include <bzlib.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "Corvenal/Util/Digest.h"
#include "Corvenal/Util/Patch.h"

extern char** environ;

namespace PatchWriter {

namespace P = Corvenal::Patch;
using Bytes = std::vector<unsigned char>;
namespace fs = std::filesystem;


// Low byte first on any host: 0x01020304 becomes 04 03 02 01.
inline void Put32(Bytes& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}
// Copies exactly four characters and no terminator, so the tag must have at least four.
inline void PutTag(Bytes& out, const char* tag)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(tag[i]));
}
// The top bit is the sign and the rest the magnitude, so -5 becomes 0x80000005. The magnitude must
// fit in 31 bits, or it would run into the sign bit.
inline uint32_t SignMagnitude(int64_t v) { return v < 0 ? 0x80000000u | uint32_t(-v) : uint32_t(v); }
// An 8-byte length whose low word is the sign-magnitude number; the high word is ignored.
inline void PutLength(Bytes& out, int64_t v)
{
    Put32(out, SignMagnitude(v));
    Put32(out, 0);
}
// The two vectors must be different objects: inserting a vector's own range into itself is
// undefined.
inline void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// One control step: add x diff bytes to the old data, copy y extra bytes, then move the old
// position by z, which may be negative.
struct Triple {
    int64_t x, y, z;
};

// Builds a 32-byte header, then the control, diff and extra parts, all uncompressed. The newSize
// argument is written as given, so a test can make it disagree with the parts.
inline Bytes BsdiffBlock(const std::vector<Triple>& ctrl, const Bytes& diff, const Bytes& extra, int64_t newSize)
{
    Bytes block = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    // The length is in bytes, not steps: each step is three 4-byte words, where bsdiff's own
    // patches use three 8-byte numbers.
    PutLength(block, int64_t(ctrl.size()) * 12);
    PutLength(block, int64_t(diff.size()));
    PutLength(block, newSize);
    for (const Triple& t : ctrl) {
        Put32(block, SignMagnitude(t.x));
        Put32(block, SignMagnitude(t.y));
        Put32(block, SignMagnitude(t.z));
    }
    Append(block, diff);
    Append(block, extra);
    return block;
}

// An uncompressed bsdiff block: add the old bytes where both files have them,
// then the rest of the new file as extra bytes.
inline Bytes Difference(const Bytes& from, const Bytes& to)
{
    // For "abc" to "abXYZ" this is 3: the diff holds 0, 0 and 'X' - 'c', the extra part holds
    // "YZ", and the single step is {3, 2, 0}. A shorter new file leaves the extra part empty.
    size_t const common = std::min(from.size(), to.size());
    Bytes diff(common);
    // The difference wraps modulo 256 and adding it back wraps the same way: from 3 to 1 stores
    // 254, and 3 + 254 is 1 again.
    for (size_t i = 0; i < common; ++i)
        diff[i] = static_cast<unsigned char>(to[i] - from[i]);
    Bytes const extra(to.begin() + static_cast<long>(common), to.end());
    return BsdiffBlock({{int64_t(common), int64_t(extra.size()), 0}}, diff, extra, int64_t(to.size()));
}

// Lower-case hexadecimal, as the fixture writer's layouts take bytes.
inline std::string Hex(const Bytes& b)
{
    static char const digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Zero runs for zeros, literal runs for the rest; the size word counts skip too.
inline Bytes PackRLE(const Bytes& data, uint32_t skip)
{
    // A control byte below 0x80 stands for that many zeros plus one; from 0x80 up, its low seven
    // bits plus one count the literal bytes that follow. The data 0 0 0 5 6 packs to 02 81 05 06
    // after the size word.
    Bytes out;
    Put32(out, uint32_t(data.size()) + skip);
    size_t i = 0;
    while (i < data.size()) {
        size_t n = 0;
        if (data[i] == 0) {
            // Seven bits hold n - 1, so a run ends at 128 and a longer one is split: 130 zeros
            // give 7F 01. The first byte always matches, so n is at least 1 and the outer loop
            // moves on.
            while (i + n < data.size() && data[i + n] == 0 && n < 128)
                ++n;
            out.push_back(uint8_t(n - 1));
        } else {
            while (i + n < data.size() && data[i + n] != 0 && n < 128)
                ++n;
            out.push_back(uint8_t(0x80 | (n - 1)));
            out.insert(out.end(), data.begin() + i, data.begin() + i + n);
        }
        i += n;
    }
    return out;
}

inline uint32_t Crc(const Bytes& b) { return uint32_t(crc32(0, b.data(), uInt(b.size()))); }

// Four single bytes and five words make a 24-byte header before the payload. The source
// contributes only its checksum and size, and targetSize is not checked against the payload.
inline Bytes LegacyPatch(uint8_t flag, const Bytes& source, uint32_t targetSize, const Bytes& payload)
{
    Bytes out;
    out.push_back(24);
    out.push_back(0);
    out.push_back(4);
    out.push_back(flag);
    Put32(out, Crc(source));
    Put32(out, uint32_t(source.size()));
    Put32(out, targetSize);
    Put32(out, 0);
    Put32(out, 0);
    Append(out, payload);
    return out;
}

inline Corvenal::Util::Digest<16> Md5(const Bytes& b) { return Corvenal::Util::Hash128(b.data(), uint32_t(b.size())); }

// Writes three tagged parts: the head, the two digests and the transform with its data.
inline Bytes V2Patch(const char* transform, const Bytes& source, const Bytes& target, const Bytes& data)
{
    Bytes out;
    PutTag(out, "PTCH");
    // Sizes count their own tag and size words: 16 for the head, 40 for the digests (8 + 2 * 16)
    // and 12 before the data. With 100 data bytes this is 168, and the XFRM size is 112.
    Put32(out, uint32_t(16 + 40 + 12 + data.size()));
    Put32(out, uint32_t(source.size()));
    Put32(out, uint32_t(target.size()));
    PutTag(out, "MD5_");
    Put32(out, 40);
    const auto s = Md5(source), t = Md5(target);
    // The source digest comes first, then the target's.
    out.insert(out.end(), s.m_data, s.m_data + 16);
    out.insert(out.end(), t.m_data, t.m_data + 16);
    PutTag(out, "XFRM");
    Put32(out, uint32_t(12 + data.size()));
    PutTag(out, transform);
    Append(out, data);
    return out;
}

// The target must already have its expected size, because that size is handed on as the length of
// the output buffer.
inline bool ApplyTo(const Bytes& patch, const Bytes& source, Bytes& target)
{
    return P::Apply(patch.data(), unsigned(patch.size()), target.data(), unsigned(target.size()), source.data(),
                    unsigned(source.size()));
}

// --- Debian's bsdiff and bspatch as the peer -------------------------------------

using TestSupport::RunProgram;

inline Bytes ReadFile(const fs::path& path)
{
    // A file that cannot be opened reads as empty, with no error.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
inline void WriteFile(const fs::path& path, const Bytes& data)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

inline Bytes Bunzip(const unsigned char* data, size_t size)
{
    Bytes out;
    bz_stream bz{};
    if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK)
        return out;
    bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
    bz.avail_in = unsigned(size);
    char chunk[65536];
    int rc;
    do {
        bz.next_out = chunk;
        bz.avail_out = sizeof chunk;
        rc = BZ2_bzDecompress(&bz);
        // Copied before the return code is tested, because the call that reports the end of the
        // stream may also deliver its last bytes.
        out.insert(out.end(), chunk, chunk + (sizeof chunk - bz.avail_out));
    } while (rc == BZ_OK);
    BZ2_bzDecompressEnd(&bz);
    // Partial output of a stream that ended in an error is dropped, so an empty result means
    // either failure or empty data.
    if (rc != BZ_STREAM_END)
        out.clear();
    return out;
}

// bsdiff's 8-byte numbers: magnitude in bits 0-62, sign in bit 63.
inline int64_t Offtin64(const unsigned char* p)
{
    // Walks from the last byte down, as the number is stored low byte first: 05, six zero bytes
    // and 80 read as -5.
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    const int64_t m = int64_t(v & 0x7FFFFFFFFFFFFFFFull);
    return (v >> 63) ? -m : m;
}

// Turns a BSDIFF40 patch of bsdiff into this library's uncompressed block.
inline Bytes ConvertPeerPatch(const Bytes& peer)
{
    if (peer.size() < 32)
        return {};
    // These two lengths are of the compressed parts, which lie back to back after the 32-byte
    // header. The extra part has no length of its own and takes the rest of the file.
    const int64_t ctrlLen = Offtin64(&peer[8]), diffLen = Offtin64(&peer[16]), newSize = Offtin64(&peer[24]);
    const Bytes ctrl = Bunzip(&peer[32], size_t(ctrlLen));
    const Bytes diff = Bunzip(&peer[32 + ctrlLen], size_t(diffLen));
    const Bytes extra = Bunzip(&peer[32 + ctrlLen + diffLen], peer.size() - size_t(32 + ctrlLen + diffLen));
    std::vector<Triple> triples;
    // Each peer step is 24 bytes; BsdiffBlock writes it again as 12.
    for (size_t i = 0; i + 24 <= ctrl.size(); i += 24)
        triples.push_back({Offtin64(&ctrl[i]), Offtin64(&ctrl[i + 8]), Offtin64(&ctrl[i + 16])});
    return BsdiffBlock(triples, diff, extra, newSize);
}

// Owns its folder and deletes it with everything inside when it goes out of scope.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "patchtest-XXXXXX").string();
        // mkdtemp fills in the X's inside pattern and returns a pointer into it, so the path is
        // copied before pattern goes away.
        m_path = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(m_path); }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

inline Bytes RandomBytes(size_t n, unsigned seed)
{
    // The standard fixes this generator's output, so a seed gives the same bytes on every
    // platform.
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b)
        c = uint8_t(rng());
    return b;
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

} // namespace PatchWriter
