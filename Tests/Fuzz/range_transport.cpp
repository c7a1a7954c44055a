// Range reads over HTTP from a server that misbehaves as the input says:
// ignored ranges, short and long answers, corrupted bytes, failures and
// time-outs, in chunks of any size. The server holds a file of made-up bytes,
// cut into blocks each followed by its MD5 text (made with OpenSSL) and into
// piece files, as the transport describes it. A read's bytes land only inside
// the caller's buffer (sized exactly), and a successful read holds the file's
// bytes. The digest-text check is also fed the input itself.
#include "Corvenal/File.h"
#include "Corvenal/Memory.h"
#include "Corvenal/Streaming/FileManifest.h"
#include "Corvenal/Streaming/Transport.h"
#include "FakeURL.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace T = Corvenal::Streaming::Transport;
namespace M = Corvenal::Streaming::Manifests;
using Corvenal::URL::DownloadCallback;

namespace {

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint64_t Take(int bytes)
    {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v = v << 8 | (m_pos < m_size ? m_data[m_pos++] : 0);
        return v;
    }
    const uint8_t* Rest(size_t& n) const
    {
        n = m_size - m_pos;
        return m_data + m_pos;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

uint8_t DataByte(long long i, uint8_t seed)
{
    return static_cast<uint8_t>((static_cast<uint64_t>(i) * 2654435761u >> 11) ^ seed);
}

std::string HexMD5(const uint8_t* data, size_t n)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (!EVP_Digest(data, n, d, &length, EVP_md5(), nullptr) || length != 16)
        std::abort();
    char text[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", d[i]);
    return std::string(text, 32);
}

// The stored form of a file: data blocks of B bytes, each followed by its
// digest text (or plain data without a block size), cut into pieces of L.
struct Server {
    long long fileSize = 0;
    long long blockSize = 0; // 0: plain
    long long pieceLength = 0; // 0: one file
    uint8_t seed = 0;
    std::map<long long, std::string> digests;

    long long StoredLength() const
    {
        if (!blockSize)
            return fileSize;
        long long blocks = (fileSize + blockSize - 1) / blockSize;
        return fileSize + blocks * 32;
    }
    int StoredByte(long long q)
    {
        if (!blockSize)
            return DataByte(q, seed);
        long long k = q / (blockSize + 32), within = q % (blockSize + 32);
        long long start = k * blockSize;
        long long length = fileSize - start < blockSize ? fileSize - start : blockSize;
        if (within < length)
            return DataByte(start + within, seed);
        auto it = digests.find(k);
        if (it == digests.end()) {
            std::string block(static_cast<size_t>(length), '\0');
            for (long long i = 0; i < length; ++i)
                block[static_cast<size_t>(i)] = static_cast<char>(DataByte(start + i, seed));
            it = digests.emplace(k, HexMD5(reinterpret_cast<const uint8_t*>(block.data()), block.size())).first;
        }
        return static_cast<unsigned char>(it->second[static_cast<size_t>(within - length)]);
    }
};

void CheckDigestText(const uint8_t* data, size_t size, int blockSize)
{
    Corvenal::string body(reinterpret_cast<const char*>(data), size);
    if (!T::MD5_Data(&body, blockSize))
        return;
    // Every block's text names its data's digest, and the data end up packed.
    std::string packed;
    size_t in = 0;
    while (in < size) {
        size_t left = size - in;
        if (left <= 32 || blockSize <= 0)
            __builtin_trap();
        size_t n = left - 32 < static_cast<size_t>(blockSize) ? left - 32 : static_cast<size_t>(blockSize);
        std::string want = HexMD5(data + in, n);
        for (size_t i = 0; i < 32; ++i) {
            char c = static_cast<char>(std::tolower(data[in + n + i]));
            if (!std::isxdigit(static_cast<unsigned char>(c)))
                c = '0'; // not a digit: read as 0
            if (c != want[i])
                __builtin_trap();
        }
        packed.append(reinterpret_cast<const char*>(data + in), n);
        in += n + 32;
    }
    if (packed.size() != body.size() || std::memcmp(packed.data(), body.data(), packed.size()) != 0)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    unsigned mode = static_cast<unsigned>(in.Take(1));
    Server server;
    server.seed = static_cast<uint8_t>(in.Take(1));
    M::TransportItem item;
    item.md5Size = static_cast<int32_t>(in.Take(2)) - 8;            // some of them 0 or less
    item.splitSize = static_cast<int32_t>(in.Take(3)) - 16;
    if (mode & 2 && item.md5Size > 0)
        item.splitSize = item.md5Size * static_cast<int32_t>(1 + in.Take(1) % 8); // as servers are cut
    server.fileSize = static_cast<long long>(in.Take(5));
    long long offset = static_cast<long long>(in.Take(5));
    if (mode & 4)
        offset = server.fileSize - static_cast<long long>(in.Take(2)); // near the end
    int want = static_cast<int>(in.Take(2) % 40000);
    // A few pieces per read, each at least a block: a failed try of a piece pauses.
    long long span = want + 2LL * (item.md5Size > 0 ? item.md5Size : 0);
    if (item.splitSize > 0 && span / item.splitSize >= 16)
        item.splitSize = static_cast<int32_t>(span / 16 + 1);
    if (item.splitSize > 0 && item.md5Size > item.splitSize)
        item.splitSize = item.md5Size;
    M::TransportInfo info;
    info.address = "http://server/file";
    info.maxTries = static_cast<int32_t>(in.Take(1) % 4);
    bool withTransport = mode & 1;
    if (withTransport) {
        info.transport = &item;
        if (item.md5Size > 0)
            server.blockSize = item.md5Size;
        if (item.md5Size > 0 && item.splitSize > 0)
            server.pieceLength = item.splitSize + item.splitSize / item.md5Size * 32LL;
    }
    T::SetBlockDownload(mode & 8);

    size_t restSize = 0;
    const uint8_t* rest = in.Rest(restSize);
    Input actions(rest, restSize);

    FakeURL::s_serve = [&](const char* url, DownloadCallback* cb) -> bool {
        unsigned action = static_cast<unsigned>(actions.Take(1)) ^ 0x0B; // past the input: honest
        long long chunk = 1 + static_cast<long long>(actions.Take(2));
        long long first = 0, last = 0;
        cb->GetByteRange(first, last);
        // The piece file the address names, and its stored bytes.
        std::string u(url), base = info.address.c_str();
        if (u.compare(0, base.size(), base) != 0)
            __builtin_trap();
        long long pieceStart = 0, pieceEnd = server.StoredLength();
        if (u.size() > base.size()) {
            if (!server.pieceLength || u[base.size()] != '.')
                __builtin_trap(); // a piece of a file that is not split
            long long p = std::atoll(u.c_str() + base.size() + 1);
            pieceStart = p * server.pieceLength;
            pieceEnd = pieceStart + server.pieceLength < pieceEnd ? pieceStart + server.pieceLength : pieceEnd;
        }
        if (first < 0 || last < first)
            __builtin_trap(); // a range no server can answer
        // Without digests a wrong byte or a shifted range cannot be told apart.
        if (!server.blockSize && (action % 12 == 6 || action % 12 == 7))
            action = 11;
        switch (action % 12) {
        case 0: return false;
        case 1: cb->GetHTTPStatusCode(404); cb->Completed(DownloadCallback::STATUS_NOT_FOUND); return true;
        case 2: cb->Completed(DownloadCallback::STATUS_TIMEOUT); return true;
        default: break;
        }
        long long from = pieceStart + first, to = pieceStart + last + 1;
        int status = 206;
        if (action % 12 == 3) {
            from = pieceStart; // the range is ignored: the file from its start
            status = 200;
        }
        if (to > pieceEnd)
            to = pieceEnd;
        if (from >= pieceEnd) {
            cb->GetHTTPStatusCode(416);
            cb->Completed(DownloadCallback::STATUS_FAILED);
            return true;
        }
        if (action % 12 == 4 && to > from)
            to -= 1 + static_cast<long long>(actions.Take(1)) % (to - from); // short
        if (action % 12 == 5)
            to += 1 + static_cast<long long>(actions.Take(1)); // long, past the asked range
        long long corrupt = action % 12 == 6 ? from + static_cast<long long>(actions.Take(2)) % (to - from) : -1;
        if (action % 12 == 7)
            from += 1 + static_cast<long long>(actions.Take(1)); // another range than asked
        cb->GetHTTPStatusCode(status);
        cb->GetContentLength(to - from);
        std::string buffer;
        for (long long at = from; at < to && !cb->Stop(); at += chunk) {
            long long n = to - at < chunk ? to - at : chunk;
            buffer.resize(static_cast<size_t>(n));
            for (long long i = 0; i < n; ++i) {
                int b = at + i < pieceEnd ? server.StoredByte(at + i) : 'x';
                if (at + i == corrupt)
                    b ^= 1;
                buffer[static_cast<size_t>(i)] = static_cast<char>(b);
            }
            if (!cb->ReceivedData(buffer.data(), static_cast<int>(n))) {
                cb->Completed(DownloadCallback::STATUS_RECEIVE_REFUSED);
                return true;
            }
        }
        cb->Completed(cb->Stop() ? DownloadCallback::STATUS_STOPPED : DownloadCallback::STATUS_SUCCESS);
        return true;
    };

    // Exactly the asked size, so a byte outside it is a heap overflow.
    std::unique_ptr<char[]> out(new char[want > 0 ? want : 1]);
    bool ok = T::ReadHttp(info, out.get(), server.fileSize, offset, want);
    if (ok && want > 0) {
        if (offset < 0 || offset + want > server.fileSize)
            __builtin_trap(); // bytes the file does not have
        for (int i = 0; i < want; ++i)
            if (static_cast<uint8_t>(out[i]) != DataByte(offset + i, server.seed))
                __builtin_trap();
    }
    FakeURL::s_serve = nullptr;
    Corvenal::File::SetLastErrorStack(nullptr); // frees what the reads pushed

    CheckDigestText(rest, restSize, item.md5Size);
    return 0;
}
