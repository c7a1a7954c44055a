// Internal links between the partial file's sources.
#pragma once

#include "Corvenal/ErrorStack.h"
#include "Corvenal/Filesystem.h"
#include "Corvenal/Streaming/PartialFile.h"

namespace Corvenal::Storage {

inline void Push(int code, const char* text, int category) { Corvenal::File::AddToLastErrorStack(code, text, category); }

// The factory in use, the local one when none is set.
IBitfieldFactory& Factory();
// The shared form of a fresh field; the fresh one is given up when it is replaced.
Corvenal::Util::BitField* Share(const char* name, long long bits, Corvenal::Util::BitField* fresh);

} // namespace Corvenal::Storage
