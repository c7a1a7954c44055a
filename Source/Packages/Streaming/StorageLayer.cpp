// File operations on one layer of the file-system stack.
#include "StorageLayer.h"

#include "Corvenal/Filesystem.h"

namespace Corvenal::Storage::Layer {

namespace F = Corvenal::File;
namespace S = System_File::Stacked;

F::Filesystem* Or(F::Filesystem* fs) { return fs ? fs : S::GetStack(); }

// The parameter block carries results back as well: p.count, p.info and p.stream are read by the
// callers after the run.
bool Run(F::Filesystem* fs, S::FileParms& p) { return S::Execute(Or(fs), &p); }

// A short read at any step fails the whole call, though earlier bytes stay in the buffer. A count
// of zero or less succeeds without reading.
bool ReadAt(F::Filesystem* fs, F::StreamRecord* rec, void* buf, long long offset, long long count)
{
    auto* out = static_cast<char*>(buf);
    while (count > 0) {
        // The block's count is an int, so large reads are split: 2.5 GiB goes as 1 GiB, 1 GiB and
        // 0.5 GiB.
        int n = count > (1 << 30) ? (1 << 30) : static_cast<int>(count);
        S::FileParms p{};
        p.operation = S::op_readp;
        p.stream = rec;
        p.buffer = out;
        p.offset = offset;
        p.count = n;
        if (!Run(fs, p) || p.count != n)
            return false;
        out += n;
        offset += n;
        count -= n;
    }
    return true;
}

bool WriteAt(F::Filesystem* fs, F::StreamRecord* rec, const void* buf, long long offset, int count)
{
    S::FileParms p{};
    p.operation = S::op_writep;
    p.stream = rec;
    // The block has one buffer pointer for both directions, so const has to be cast away.
    p.buffer = const_cast<void*>(buf);
    p.offset = offset;
    p.count = count;
    // A partial write counts as failure.
    return Run(fs, p) && p.count == count;
}

long long Size(F::Filesystem* fs, F::StreamRecord* rec)
{
    S::FileParms p{};
    p.operation = S::op_getfileinfo;
    p.stream = rec;
    // A successful run that leaves no information is treated as a failure too.
    if (!Run(fs, p) || !p.info)
        return -1;
    return p.info->size;
}

bool SetEnd(F::Filesystem* fs, F::StreamRecord* rec, long long size)
{
    S::FileParms p{};
    p.operation = S::op_seteof;
    p.stream = rec;
    p.offset = size;
    p.whence = 0;
    return Run(fs, p);
}

bool Flush(F::Filesystem* fs, F::StreamRecord* rec)
{
    S::FileParms p{};
    p.operation = S::op_flush;
    p.stream = rec;
    return Run(fs, p);
}

bool Close(F::Filesystem* fs, F::StreamRecord* rec)
{
    S::FileParms p{};
    p.operation = S::op_close;
    p.stream = rec;
    return Run(fs, p);
}

F::StreamRecord* Open(F::Filesystem* fs, const char* path, unsigned mode)
{
    S::FileParms p{};
    p.operation = S::op_open;
    p.path = path;
    p.mode = mode;
    // The opened stream comes back in the field that the other operations use as input.
    return Run(fs, p) ? p.stream : nullptr;
}

} // namespace Corvenal::Storage::Layer
