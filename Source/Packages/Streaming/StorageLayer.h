// File operations on one layer of the file-system stack (the top when null).
#pragma once

#include "Corvenal/Filesystem.h"

namespace Corvenal::Storage::Layer {

Corvenal::File::Filesystem* Or(Corvenal::File::Filesystem* fs);
// Exactly count bytes, or false.
bool ReadAt(Corvenal::File::Filesystem* fs, Corvenal::File::StreamRecord* rec, void* buf, long long offset,
            long long count);
bool WriteAt(Corvenal::File::Filesystem* fs, Corvenal::File::StreamRecord* rec, const void* buf, long long offset,
             int count);
// -1 when the information cannot be read.
long long Size(Corvenal::File::Filesystem* fs, Corvenal::File::StreamRecord* rec);
bool SetEnd(Corvenal::File::Filesystem* fs, Corvenal::File::StreamRecord* rec, long long size);
bool Flush(Corvenal::File::Filesystem* fs, Corvenal::File::StreamRecord* rec);
bool Close(Corvenal::File::Filesystem* fs, Corvenal::File::StreamRecord* rec);
Corvenal::File::StreamRecord* Open(Corvenal::File::Filesystem* fs, const char* path, unsigned mode);

} // namespace Corvenal::Storage::Layer
