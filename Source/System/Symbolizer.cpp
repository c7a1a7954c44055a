/*
 * Turns a code address into a function name. GetSymbol finds the loaded ELF segment holding the
 * address, reads the function symbols of its file once into a sorted table, takes the nearest
 * symbol at or below the address and has a c++filt child process make the name readable. The
 * table, the interned names, the static buffers and the child are shared state under
 * s_getSymbolMutex. Helpers such as GetCachedSymbol and CacheSymbolsFromImage take no lock, so
 * their callers must hold it. A separate spin lock guards the reference count of Symbolizer.
 */
#include "Corvenal/Symbolizer.h"

#include "Corvenal/Lock.h"
#include "Corvenal/Memory.h"
#include "Corvenal/String.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace System_StackCrawl {

// A value of -1 means that no demangler is running; the next Demangle then starts one.
int s_cppFiltFD = -1;
int s_atosFD = -1;

namespace {

using Corvenal::Memory::AllocSTL_raw;
using FunctionTable = std::vector<Function, AllocSTL_raw<Function>>;

// GetSymbol holds this lock while calling FindOwnerOfPC, which takes it again, so the mutex has to
// be recursive.
Corvenal::Lock::ConstructOnce<Corvenal::Lock::RMutex> s_getSymbolMutex;
// Sorted by address across all segments read so far. An entry without a name marks the end of a
// segment.
FunctionTable* s_cachedSymbolTables;

// Segments already read (or tried), so that an address past a segment's
// last symbol does not read the same segment again on every lookup.
struct CachedSegment {
    uintptr_t m_start;
};
std::vector<CachedSegment, AllocSTL_raw<CachedSegment>>* s_cachedSegments;

// Intern store: names packed into 64-KiB blocks.
struct InternBlock {
    InternBlock* m_next;
    // Capacity of m_data, which runs on past its declared single element into the rest of the
    // allocation. Blocks are chained and never resized, so pointers to names stay valid until
    // FreeCachedSymbolTable.
    std::size_t m_size;
    std::size_t m_used;
    char m_data[1];
};
constexpr std::size_t k_internBlockSize = 65536;
InternBlock* s_internFirst;
InternBlock* s_internLast;

const char* s_demanglerPath = "/usr/bin/c++filt";
pid_t s_cppFiltPid;

char s_selfPath[1024];

const char* SelfPath()
{
    if (!s_selfPath[0]) {
        // readlink does not add a terminator, hence the spare byte. If it fails the path stays
        // empty and the next call tries again.
        ssize_t n = readlink("/proc/self/exe", s_selfPath, sizeof(s_selfPath) - 1);
        s_selfPath[n > 0 ? n : 0] = 0;
    }
    return s_selfPath;
}

// The loader reports the main program with an empty name, so its path is taken from the running
// process instead.
const char* ImagePathOf(const dl_phdr_info* info)
{
    return info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : SelfPath();
}

bool InRange(std::size_t offset, std::size_t length, std::size_t total)
{
    // Subtracting instead of adding keeps huge values from a damaged file from wrapping around.
    // For total 100, offset 90 and length 20 it compares 20 with 10 and refuses.
    return offset <= total && length <= total - offset;
}

// Tables are read in place, so they must be aligned as the loader would have them.
bool Aligned(std::size_t offset) { return offset % alignof(Elf64_Sym) == 0 && offset % alignof(Elf64_Shdr) == 0; }

// index counts all program headers, not just the load segments. Both the search in memory and the
// one in the file build the name here, which is what makes them match. With a 16-bit header count
// the text needs at most 14 bytes, so it fits the 16-byte buffers.
void MakeSegmentName(char* out, unsigned size, unsigned index)
{
    Corvenal::String::Format(out, size, "PT_LOAD#%u", index);
}

// Carries the address into dl_iterate_phdr and the answer out; m_path stays null if no segment
// holds the address.
struct OwnerSearch {
    uintptr_t m_address;
    const void* m_header;
    const char* m_path;
    uintptr_t m_start;
    char m_segment[16];
};

int FindOwnerCallback(dl_phdr_info* info, size_t, void* arg)
{
    OwnerSearch* s = static_cast<OwnerSearch*>(arg);
    for (unsigned i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        // Comparing the distance from start avoids an overflow in start + p_memsz. The memory size
        // is used, so zero-filled data beyond the file's part belongs to the segment too.
        if (s->m_address >= start && s->m_address - start < ph.p_memsz) {
            s->m_path = ImagePathOf(info);
            s->m_start = start;
            MakeSegmentName(s->m_segment, sizeof(s->m_segment), i);
            // The ELF header sits at the start of the lowest load segment.
            for (unsigned j = 0; j < info->dlpi_phnum; ++j) {
                // ELF requires load segments in ascending address order, so the first one found is
                // the lowest.
                if (info->dlpi_phdr[j].p_type == PT_LOAD) {
                    s->m_header = reinterpret_cast<const void*>(info->dlpi_addr + info->dlpi_phdr[j].p_vaddr -
                                                                info->dlpi_phdr[j].p_offset);
                    break;
                }
            }
            // A nonzero result stops dl_iterate_phdr.
            return 1;
        }
    }
    return 0;
}

void CloseDemangler()
{
    if (s_cppFiltFD >= 0)
        close(s_cppFiltFD);
    s_cppFiltFD = -1;
    // Process 0 must never reach kill, since that would signal the whole process group. Waiting
    // afterwards collects the child so that it does not remain as a zombie.
    if (s_cppFiltPid > 0) {
        kill(s_cppFiltPid, SIGKILL);
        while (waitpid(s_cppFiltPid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    s_cppFiltPid = 0;
}

// CreatePseudoTTY returns only the descriptor and leaves the child's process number here; Demangle
// picks it up right after the call, under the lock.
pid_t s_lastChild;

// Replaces name in place with the tool's answer. Whenever the tool cannot be started or an
// exchange fails, name keeps its mangled text.
void Demangle(char* name, unsigned nameSize)
{
    // One name per line: a name that would span lines would put every later
    // answer out of step.
    for (const char* p = name; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20)
            return;
    if (s_cppFiltFD < 0) {
        s_cppFiltFD = CreatePseudoTTY(s_demanglerPath);
        s_cppFiltPid = s_cppFiltFD >= 0 ? s_lastChild : 0;
        if (s_cppFiltFD < 0)
            return;
    }
    static char line[8192];
    // One line out must bring one line back. After a failure it is unknown which answers are still
    // due, so the child is ended and the next name gets a fresh one.
    if (!WriteLine(s_cppFiltFD, name) || !WriteLine(s_cppFiltFD, "\n") ||
        !ReadLine(s_cppFiltFD, line, sizeof(line))) {
        CloseDemangler();
        return;
    }
    std::size_t n = std::strlen(line);
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        line[--n] = 0;
    Corvenal::String::Copy(name, line, nameSize);
}

} // namespace

// Returns the address of the image's ELF header in memory, or null with the outputs cleared. The
// segment name is overwritten by the next call, so it has to be used or copied before that.
const void* FindOwnerOfPC(uintptr_t address, const char** imagePath, const char** segmentName,
                          uintptr_t* segmentStart)
{
    // The outputs point into this record, which the lock guards.
    Corvenal::Lock::ScopedMutex lock(*s_getSymbolMutex.Get());
    static OwnerSearch s;
    s = OwnerSearch{address, nullptr, nullptr, 0, {}};
    dl_iterate_phdr(FindOwnerCallback, &s);
    bool found = s.m_path != nullptr;
    if (imagePath)
        *imagePath = found ? s.m_path : nullptr;
    if (segmentName)
        *segmentName = found ? s.m_segment : nullptr;
    if (segmentStart)
        *segmentStart = found ? s.m_start : 0;
    return found ? s.m_header : nullptr;
}

// Creates both containers together, so a test of the first one answers for both.
void CheckCreateCachedSymbolTable()
{
    if (!s_cachedSymbolTables) {
        s_cachedSymbolTables = new (Corvenal::Memory::RawAlloc(sizeof(FunctionTable))) FunctionTable();
        s_cachedSegments = new (Corvenal::Memory::RawAlloc(sizeof(*s_cachedSegments)))
            std::vector<CachedSegment, AllocSTL_raw<CachedSegment>>();
    }
}

void FreeCachedSymbolTable()
{
    Corvenal::Lock::ScopedMutex lock(*s_getSymbolMutex.Get());
    if (s_cachedSymbolTables) {
        // The containers were built in raw memory, so their destructors are called by hand before
        // that memory is released.
        s_cachedSymbolTables->~FunctionTable();
        Corvenal::Memory::RawFree(s_cachedSymbolTables);
        s_cachedSymbolTables = nullptr;
        using SegmentList = std::vector<CachedSegment, AllocSTL_raw<CachedSegment>>;
        s_cachedSegments->~SegmentList();
        Corvenal::Memory::RawFree(s_cachedSegments);
        s_cachedSegments = nullptr;
    }
    // The table's entries pointed into these blocks, so both have to go together. The demangler is
    // left running.
    for (InternBlock* b = s_internFirst; b;) {
        InternBlock* next = b->m_next;
        Corvenal::Memory::RawFree(b);
        b = next;
    }
    s_internFirst = s_internLast = nullptr;
}

std::size_t CachedSymbolCount()
{
    Corvenal::Lock::ScopedMutex lock(*s_getSymbolMutex.Get());
    return s_cachedSymbolTables ? s_cachedSymbolTables->size() : 0;
}

// Stores a copy but does not look for an equal one, so a name passed twice is kept twice. Only the
// last block is tried: with 6 bytes left, a name needing 10 opens a new block. A name longer than
// a standard block gets one of its own size.
const char* InternSymbolName(const char* name)
{
    std::size_t need = std::strlen(name) + 1;
    if (!s_internLast || s_internLast->m_size - s_internLast->m_used < need) {
        std::size_t size = std::max(k_internBlockSize, need);
        void* p = Corvenal::Memory::RawAlloc(offsetof(InternBlock, m_data) + size);
        if (!p)
            return nullptr;
        InternBlock* b = static_cast<InternBlock*>(p);
        b->m_next = nullptr;
        b->m_size = size;
        b->m_used = 0;
        (s_internLast ? s_internLast->m_next : s_internFirst) = b;
        s_internLast = b;
    }
    char* out = s_internLast->m_data + s_internLast->m_used;
    std::memcpy(out, name, need);
    s_internLast->m_used += need;
    return out;
}

// Finds the first entry above the address and steps back one. With f at 0x1000 and g at 0x1040,
// address 0x1050 gives "g + 16".
bool GetCachedSymbol(uintptr_t address, char* out, unsigned size)
{
    if (size)
        out[0] = 0;
    if (!s_cachedSymbolTables || s_cachedSymbolTables->empty())
        return false;
    auto it = std::upper_bound(s_cachedSymbolTables->begin(), s_cachedSymbolTables->end(), Function{address, nullptr});
    if (it == s_cachedSymbolTables->begin())
        return false;
    --it;
    // The nearest entry is a segment's end marker, so the address lies past the functions of that
    // segment and must not be credited to the last of them.
    if (!it->m_name)
        return false;
    Corvenal::String::Format(out, size, "%s + %u", it->m_name, static_cast<unsigned>(address - it->m_address));
    return true;
}

// Here cpuType is compared with the ELF machine and cpuSubtype with the ELF class. Size and
// alignment are tested first because the header is read in place.
const void* GetMachHeader(const void* fileData, std::size_t fileSize, int cpuType, int cpuSubtype)
{
    if (fileSize < sizeof(Elf64_Ehdr) || reinterpret_cast<uintptr_t>(fileData) % alignof(Elf64_Ehdr) != 0)
        return nullptr;
    const unsigned char* ident = static_cast<const unsigned char*>(fileData);
    if (std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_CLASS] != cpuSubtype)
        return nullptr;
    if (cpuSubtype != ELFCLASS64 || ident[EI_DATA] != ELFDATA2LSB)
        return nullptr; // only the native layout is read
    const Elf64_Ehdr* eh = static_cast<const Elf64_Ehdr*>(fileData);
    return eh->e_machine == cpuType ? fileData : nullptr;
}

// Needs a header accepted by GetMachHeader and an existing table, both of which
// CacheSymbolsFromImage provides. Offsets from the file are tested before use, and nothing enters
// the shared table until the whole file has been read.
bool CacheSymbolsWithMachHeader(const void* header, std::size_t fileSize, uintptr_t segmentStart,
                                const char* segmentName, int cpuType, int cpuSubtype)
{
    const unsigned char* file = static_cast<const unsigned char*>(header);
    const Elf64_Ehdr* eh = static_cast<const Elf64_Ehdr*>(header);
    if (eh->e_machine != cpuType || file[EI_CLASS] != cpuSubtype)
        return false;

    // The requested segment.
    if (eh->e_phentsize != sizeof(Elf64_Phdr) || !Aligned(eh->e_phoff) ||
        !InRange(eh->e_phoff, std::size_t(eh->e_phnum) * sizeof(Elf64_Phdr), fileSize))
        return false;
    const Elf64_Phdr* ph = reinterpret_cast<const Elf64_Phdr*>(file + eh->e_phoff);
    const Elf64_Phdr* segment = nullptr;
    char name[16];
    for (unsigned i = 0; i < eh->e_phnum && !segment; ++i) {
        MakeSegmentName(name, sizeof(name), i);
        if (ph[i].p_type == PT_LOAD && std::strncmp(name, segmentName, 16) == 0)
            segment = &ph[i];
    }
    // An empty segment would put last below segmentStart.
    if (!segment || segment->p_memsz == 0)
        return false;

    // The symbol table: the full one when present, else the dynamic one.
    if (eh->e_shentsize != sizeof(Elf64_Shdr) || !Aligned(eh->e_shoff) ||
        !InRange(eh->e_shoff, std::size_t(eh->e_shnum) * sizeof(Elf64_Shdr), fileSize))
        return false;
    const Elf64_Shdr* sh = reinterpret_cast<const Elf64_Shdr*>(file + eh->e_shoff);
    const Elf64_Shdr* symtab = nullptr;
    for (unsigned i = 0; i < eh->e_shnum; ++i) {
        // A full symbol table replaces a dynamic one found earlier, while a dynamic one is taken
        // only if nothing was found yet.
        if (sh[i].sh_type == SHT_SYMTAB || (sh[i].sh_type == SHT_DYNSYM && !symtab))
            symtab = &sh[i];
    }
    if (!symtab || symtab->sh_link >= eh->e_shnum || symtab->sh_entsize != sizeof(Elf64_Sym) ||
        !Aligned(symtab->sh_offset) || !InRange(symtab->sh_offset, symtab->sh_size, fileSize))
        return false;
    const Elf64_Shdr& strtab = sh[symtab->sh_link];
    if (!InRange(strtab.sh_offset, strtab.sh_size, fileSize) || strtab.sh_size == 0)
        return false;
    const char* strings = reinterpret_cast<const char*>(file + strtab.sh_offset);

    const uintptr_t size = segment->p_memsz;
    const uintptr_t last = segmentStart + size - 1;
    FunctionTable added;
    const Elf64_Sym* syms = reinterpret_cast<const Elf64_Sym*>(file + symtab->sh_offset);
    std::size_t count = symtab->sh_size / sizeof(Elf64_Sym);
    for (std::size_t i = 0; i < count; ++i) {
        const Elf64_Sym& s = syms[i];
        unsigned type = ELF64_ST_TYPE(s.st_info);
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF || s.st_name == 0 ||
            s.st_name >= strtab.sh_size)
            continue;
        // The name must end inside the string table.
        const char* n = strings + s.st_name;
        if (!std::memchr(n, 0, strtab.sh_size - s.st_name))
            continue;
        // Moves the symbol from its linked address to where the segment is loaded. With p_vaddr
        // 0x1000 and a start of 0x7f0000001000, the value 0x1234 becomes 0x7f0000001234. The range
        // test then drops functions of other segments, including values below p_vaddr.
        uintptr_t address = segmentStart + (s.st_value - segment->p_vaddr);
        if (address < segmentStart || address > last)
            continue;
        const char* interned = InternSymbolName(n);
        if (interned)
            added.push_back(Function{address, interned});
    }
    // The nameless end marker stops the last function from claiming everything up to the next
    // segment.
    added.push_back(Function{last, nullptr});
    std::stable_sort(added.begin(), added.end());

    FunctionTable& table = *s_cachedSymbolTables;
    std::size_t middle = table.size();
    table.insert(table.end(), added.begin(), added.end());
    // Both parts are already sorted, so merging them restores the order that the binary search
    // needs.
    std::inplace_merge(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(middle), table.end());
    return true;
}

bool CacheSymbolsFromImage(uintptr_t segmentStart, const char* imagePath, const char* segmentName, int cpuType,
                           int cpuSubtype)
{
    CheckCreateCachedSymbolTable();
    // Closing on exec keeps the descriptor out of a demangler started by another thread.
    int fd = open(imagePath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = false;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 4096) {
        std::size_t size = static_cast<std::size_t>(st.st_size);
        void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data != MAP_FAILED) {
            const void* header = GetMachHeader(data, size, cpuType, cpuSubtype);
            ok = header && CacheSymbolsWithMachHeader(header, size, segmentStart, segmentName, cpuType, cpuSubtype);
            // Unmapping is possible because InternSymbolName copied the names out of the file.
            munmap(data, size);
        }
    }
    close(fd);
    return ok;
}

// The outputs are cleared before anything can fail, so a false result leaves them empty or zero;
// file and line are only cleared. Without a name buffer nothing is looked up.
bool GetSymbol(uintptr_t address, char* name, unsigned nameSize, unsigned* offset, char* file, unsigned fileSize,
               unsigned* line)
{
    Corvenal::Lock::ScopedMutex lock(*s_getSymbolMutex.Get());
    if (name && nameSize)
        name[0] = 0;
    if (file && fileSize)
        file[0] = 0;
    if (offset)
        *offset = 0;
    if (line)
        *line = 0;
    if (!name || nameSize == 0)
        return false;

    const char* imagePath;
    const char* segmentName;
    uintptr_t segmentStart;
    if (!FindOwnerOfPC(address, &imagePath, &segmentName, &segmentStart))
        return false;

    CheckCreateCachedSymbolTable();
    static char text[8192];
    if (!GetCachedSymbol(address, text, sizeof(text))) {
        bool cached = false;
        for (const CachedSegment& s : *s_cachedSegments)
            cached = cached || s.m_start == segmentStart;
        if (cached)
            return false;
        // Noted before reading, so a file that cannot be read is tried only once until the cache
        // is freed.
        s_cachedSegments->push_back(CachedSegment{segmentStart});
        CacheSymbolsFromImage(segmentStart, imagePath, segmentName, EM_X86_64, ELFCLASS64);
        if (!GetCachedSymbol(address, text, sizeof(text)))
            return false;
    }

    // Cut " + offset" off the end.
    char* end = text + std::strlen(text);
    char* p = end;
    // Walks back over digits and spaces. For "foo + 16" it stops just after the '+', strtoul skips
    // the space and reads 16, and then the '+' and the space before it are cut to leave "foo".
    while (p > text && ((p[-1] >= '0' && p[-1] <= '9') || p[-1] == ' '))
        --p;
    if (p > text && p[-1] == '+') {
        if (offset)
            *offset = static_cast<unsigned>(std::strtoul(p, nullptr, 10));
        --p;
        if (p > text && p[-1] == ' ')
            --p;
        *p = 0;
    }
    Corvenal::String::Copy(name, text, nameSize);
    Demangle(name, nameSize);
    return name[0] != 0;
}

// Starts a tool on a pseudo terminal and returns the master side, or -1. A terminal is used
// because C programs normally buffer output to a pipe in blocks, and the answer to a single name
// would then not arrive. The first null argument ends the list.
int CreatePseudoTTY(const char* tool, const char* arg1, const char* arg2, const char* arg3, const char* arg4)
{
    struct stat st;
    if (!tool || stat(tool, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    termios tio{};
    cfmakeraw(&tio);
    // Canonical input so the tool reads one line at a time; no echo, and
    // output line ends as they are.
    tio.c_lflag |= ICANON;
    // With echo on, the name just written would come back first and be taken for the answer.
    tio.c_lflag &= ~(ECHO | ECHONL);
    tio.c_oflag &= ~(OPOST | ONLCR);
    tio.c_cc[VMIN] = 1;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, &tio, nullptr);
    if (pid < 0) {
        std::fprintf(stderr, "System_StackCrawl::CreatePseudoTTY: *** unable to fork for %s\n", tool);
        return -1;
    }
    if (pid == 0) {
        // Six places hold the tool, up to four arguments and the closing null.
        char* argv[6] = {const_cast<char*>(tool)};
        int argc = 1;
        for (const char* a : {arg1, arg2, arg3, arg4}) {
            if (!a)
                break;
            argv[argc++] = const_cast<char*>(a);
        }
        argv[argc] = nullptr;
        execv(tool, argv);
        // Reached only if the tool could not be run. _exit skips the exit handlers and buffers
        // inherited from the parent; the parent notices when its next read fails.
        _exit(0);
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    termios now;
    if (tcgetattr(master, &now) == 0) {
        now.c_lflag &= ~(ECHO | ECHONL);
        now.c_oflag &= ~ONLCR;
        tcsetattr(master, TCSANOW, &now);
    }
    s_lastChild = pid;
    return master;
}

// Returns one line with its newline, reading single bytes so that nothing behind the newline is
// taken from the next call. End of input, an error or a zero byte gives false and an empty buffer.
// size must be at least 2.
bool ReadLine(int fd, char* buffer, int size)
{
    int n = 0;
    // Two places are kept free for the newline and the terminator.
    while (n < size - 2) {
        char c;
        ssize_t r = read(fd, &c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0 || c == 0) {
            std::fputs("System_StackCrawl::ReadLine: *** unable to read from file descriptor\n", stderr);
            if (size > 0)
                buffer[0] = 0;
            return false;
        }
        if (c == '\n')
            break;
        buffer[n++] = c;
    }
    buffer[n++] = '\n';
    buffer[n] = 0;
    return true;
}

// Adds no newline of its own, which is why Demangle sends one separately. The loop covers writes
// that take only part of the text.
bool WriteLine(int fd, const char* text)
{
    std::size_t length = std::strlen(text);
    std::size_t done = 0;
    while (done < length) {
        ssize_t w = write(fd, text + done, length - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            std::fputs("System_StackCrawl::WriteLine: *** unable to write to file descriptor\n", stderr);
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    return true;
}

pid_t DemanglerProcess()
{
    Corvenal::Lock::ScopedMutex lock(*s_getSymbolMutex.Get());
    return s_cppFiltPid;
}

// Ends the running tool so that the next name starts the new one. Only the pointer is kept, so the
// text must stay valid; null restores the default.
void SetDemanglerPath(const char* path)
{
    Corvenal::Lock::ScopedMutex lock(*s_getSymbolMutex.Get());
    CloseDemangler();
    s_demanglerPath = path ? path : "/usr/bin/c++filt";
}

} // namespace System_StackCrawl

namespace Corvenal::Debug {

namespace {
int s_symbolizerLock;
int s_symbolizerCount;
bool s_symbolizerInitialized;

// Holds the lock for the life of the object, so each return path releases it. Waiting threads
// yield the processor between attempts.
struct SpinGuard {
    SpinGuard()
    {
        while (__atomic_exchange_n(&s_symbolizerLock, 1, __ATOMIC_ACQUIRE))
            sched_yield();
    }
    ~SpinGuard() { __atomic_store_n(&s_symbolizerLock, 0, __ATOMIC_RELEASE); }
};
} // namespace

void SymbolShutdown() { System_StackCrawl::FreeCachedSymbolTable(); }

// Counts a user and marks the symbolizer as initialised, which AddWeakRef does not do.
int Symbolizer::AddRef()
{
    SpinGuard g;
    s_symbolizerInitialized = true;
    return ++s_symbolizerCount;
}

int Symbolizer::Release()
{
    SpinGuard g;
    // Strong and weak references share one count, so after AddRef and AddWeakRef a single Release
    // leaves 1 and the mark stays set. A surplus Release leaves the count at 0.
    if (s_symbolizerCount > 0 && --s_symbolizerCount == 0)
        s_symbolizerInitialized = false;
    return s_symbolizerCount;
}

int Symbolizer::AddWeakRef()
{
    SpinGuard g;
    return ++s_symbolizerCount;
}

bool Symbolizer::IsInitialized()
{
    SpinGuard g;
    return s_symbolizerInitialized;
}

} // namespace Corvenal::Debug
