// Symbol lookup for stack traces: finds the loaded image and segment that
// hold an address, caches that segment's function symbols from the image's
// ELF file on disk, and names the address by the function that contains it,
// demangled by an external demangler that keeps running on a pseudo-terminal.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace System_StackCrawl {

// A cached symbol; name is null for the end marker at a segment's last byte.
struct Function {
    uintptr_t m_address;
    const char* m_name;
    bool operator<(const Function& other) const { return m_address < other.m_address; }
};

// A segment is named "PT_LOAD#n" after its index among the image's program headers.
// Returns the image's ELF header in memory (null, with null outputs, when no
// loaded segment holds the address).
const void* FindOwnerOfPC(uintptr_t address, const char** imagePath, const char** segmentName,
                          uintptr_t* segmentStart);

// out = "%s + %u" of the last cached entry at or below address; false when
// there is none or it is an end marker.
bool GetCachedSymbol(uintptr_t address, char* out, unsigned size);

// cpuType is the ELF machine, cpuSubtype the ELF class.
bool CacheSymbolsFromImage(uintptr_t segmentStart, const char* imagePath, const char* segmentName, int cpuType,
                           int cpuSubtype);
// The image's header within a file of fileSize bytes when it is an ELF file
// of the machine and class asked for, else null.
const void* GetMachHeader(const void* fileData, std::size_t fileSize, int cpuType, int cpuSubtype);
bool CacheSymbolsWithMachHeader(const void* header, std::size_t fileSize, uintptr_t segmentStart,
                                const char* segmentName, int cpuType, int cpuSubtype);

const char* InternSymbolName(const char* name);
void CheckCreateCachedSymbolTable();
void FreeCachedSymbolTable();
// The number of cached entries, end markers included.
std::size_t CachedSymbolCount();

// name gets the demangled function name (empty when unknown), offset the
// distance from its start; file and line stay empty (no source lookup).
bool GetSymbol(uintptr_t address, char* name, unsigned nameSize, unsigned* offset, char* file, unsigned fileSize,
               unsigned* line);

// Runs tool with up to four arguments on a new pseudo-terminal without echo
// or output line-end translation; returns the master descriptor or -1.
int CreatePseudoTTY(const char* tool, const char* arg1 = nullptr, const char* arg2 = nullptr,
                    const char* arg3 = nullptr, const char* arg4 = nullptr);
bool ReadLine(int fd, char* buffer, int size);
bool WriteLine(int fd, const char* text);

extern int s_cppFiltFD; // -1 when the demangler is not running
extern int s_atosFD;    // no source-line tool: always -1

// The demangler's process id while it runs (0 otherwise), and a seam that
// points the lookup at another demangler (null restores "/usr/bin/c++filt").
pid_t DemanglerProcess();
void SetDemanglerPath(const char* path);

} // namespace System_StackCrawl

namespace Corvenal::Debug {

using System_StackCrawl::GetSymbol;

void SymbolShutdown();

// Holders of the symbol lookup during a crash dump.
class Symbolizer {
public:
    static int AddRef();
    static int Release(); // at 0 the lookup counts as uninitialised again
    static int AddWeakRef();
    static bool IsInitialized();
};

} // namespace Corvenal::Debug
