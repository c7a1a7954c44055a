// The inode cache: a canonical key per path for the streaming layer, and the
// registration of the file modules.
#include "Corvenal/File.h"
#include "Corvenal/Filesystem.h"
#include "Corvenal/Lock.h"
#include "Corvenal/Path.h"
#include "Corvenal/Using.h"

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

void InodeShutdown()
{
    Corvenal::Lock::ScopedMutex lock(InodeMutex());
    delete s_inodes;
    s_inodes = nullptr;
}

Corvenal::string AbsoluteNative(const Corvenal::string& path)
{
    char abs[1024];
    if (!Corvenal::File::MakeAbsolutePath(path.c_str(), abs, sizeof(abs), false))
        return {};
    char native[1024];
    Corvenal::String::MakeNativePath(abs, native, sizeof(native));
    return native;
}

struct FileModules {
    FileModules() { System_File::UsingFile(); }
    ~FileModules()
    {
        Corvenal::Using::StopUsing("Corvenal::File");
        Corvenal::Using::StopUsing("Corvenal::Inode");
    }
};

FileModules s_fileModules;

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

void UsingFile()
{
    static bool s_registered = false;
    if (s_registered)
        return;
    s_registered = true;
    Corvenal::Using::StartUsing("Corvenal::Inode");
    Corvenal::Using::Register("Corvenal::Inode", InodeShutdown);
    Corvenal::Using::DependsOn("Corvenal::Inode", "Corvenal::Memory");
    Corvenal::Using::StartUsing("Corvenal::File");
    Corvenal::Using::Register("Corvenal::File", Shutdown);
    Corvenal::Using::DependsOn("Corvenal::File", "Corvenal::Inode");
    Corvenal::Using::DependsOn("Corvenal::File", "Corvenal::Memory");
    Corvenal::Using::DependsOn("Corvenal::File", "Corvenal::ThreadLocalStorage");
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
