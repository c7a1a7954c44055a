// Helpers shared by the POSIX layer and the file API.
#pragma once

#include "Corvenal/Filesystem.h"
#include "PathShape.h"

#include <string>

namespace System_File::Internal {

constexpr long long k_unixTo2000Ns = 946684800LL * 1000000000LL;

// Sets the last error and pushes the formatted text (one %s) in the file category.
void Fail(int code, const char* format, const char* arg);

using System_Path::NativePath;

// Runs one operation on the top layer; false when the stack is empty.
bool RunTop(System_File::Stacked::FileParms& parms);

// A zero-filled record with its name in the same block; freed by FreeRecord.
Corvenal::File::StreamRecord* NewRecord(unsigned mode, const std::string& name);
void FreeRecord(Corvenal::File::StreamRecord* rec);

} // namespace System_File::Internal
