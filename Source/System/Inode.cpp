// The inode cache: a canonical key per path for the streaming layer.
#include "Corvenal/File.h"
#include "Corvenal/Filesystem.h"
#include "Corvenal/Lock.h"
#include "Corvenal/Path.h"
#include "Corvenal/Using.h"
#include "PathShape.h"

#include <cctype>
#include <map>

namespace {

using InodeMap = std::map<Corvenal::string, Corvenal::string, std::less<>,
                          Corvenal::Memory::AllocSTL<std::pair<const Corvenal::string, Corvenal::string>>>;

InodeMap* s_inodes = nullptr;

Corvenal::Lock::Mutex& InodeMutex()
{
    // Recursive: making a path absolute runs through the stack, whose layers may ask again.
    static Corvenal::Lock::RMutex s_mutex;
    return s_mutex;
}

// Empty when the path cannot be made absolute or does not fit: a cut path
// would name another file.
Corvenal::string AbsoluteNative(const Corvenal::string& path)
{
    char abs[System_Path::k_nativePathSize];
    if (!Corvenal::File::MakeAbsolutePath(path.c_str(), abs, sizeof(abs), false))
        return {};
    return Corvenal::string(System_Path::NativePath(abs).c_str());
}

// The registry's block of core modules is linked wherever this file is.
[[maybe_unused]] const bool s_modules = System_Using::LinkCoreModules();

} // namespace

namespace System_File {

Corvenal::string GetInode(const Corvenal::string& path)
{
    Corvenal::Lock::ScopedMutex lock(InodeMutex());
    if (!s_inodes)
        s_inodes = new InodeMap();
    auto found = s_inodes->find(path);
    if (found != s_inodes->end() && !found->second.empty())
        return found->second;
    Corvenal::string key = AbsoluteNative(path);
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    (*s_inodes)[path] = key;
    return key;
}

Corvenal::string GetLocalPath(const Corvenal::string& path) { return AbsoluteNative(path); }

void InodeShutdown()
{
    Corvenal::Lock::ScopedMutex lock(InodeMutex());
    delete s_inodes;
    s_inodes = nullptr;
}

void Shutdown()
{
    namespace S = System_File::Stacked;
    S::Filesystem* top = S::GetStack();
    if (top && top != &S::s_fileinit) {
        S::FileParms p{};
        p.operation = S::op_shutdown;
        S::Execute(top, &p);
    }
    top = S::SetStack(nullptr);
    S::FreeStack(top);
}

} // namespace System_File
