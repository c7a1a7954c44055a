// The running process and the processes it starts: identity (the application
// bundle's path and folder), standard folders, temporary files, the argument
// vector, launching bundles with arguments and finding running ones.
#pragma once

#include <cstdint>
#include <functional>
#include <sys/types.h>
#include <string>
#include <vector>

#include "Corvenal/Memory.h"
#include "Platform/ProcessList.h"
#include "Platform/PropertyList.h"

namespace Corvenal::Process {

// Identity and folders. Each copies into buf with the bounded copy and
// returns success.
bool GetProcessPath(char* buf, int size);      // the main bundle
bool GetProcessDirectory(char* buf, int size); // the folder holding it, with a trailing '/'
bool GetSharedDataPath(char* buf, int size);   // size at least 1024
bool GetUserSpecificLibraryPath(char* buf);    // buf holds 1024 bytes
bool GetTempPath(char* buf, int size);         // size at least 1024; private to the user
bool GetSystemAppPath(char* buf, int size);    // size at least 1024
char* GetComputerName(char* buf, int size);
int GetCurrentProcessID();
bool Sleep(unsigned ms);

// out (1024 bytes) becomes dir, '/', prefix and "XXXXXXXX" with the
// X's replaced; the file is created and closed.
bool MakeTempFile(const char* dir, const char* prefix, char* out);
// A new folder "Corvenal/<prefix>_<8 hex digits>" in the temporary folder.
bool CreateTempDirectory(const char* prefix, char* out, int size);
// The executable of the bundle at bundlePath (null: the main bundle).
bool GetExecutablePathFromAppBundle(char* buf, int size, const char* bundlePath);

// The process's argument vector: pointers into one block of terminated texts.
class Arguments {
public:
    Arguments();
    Arguments(const Arguments& other);
    Arguments& operator=(const Arguments& other);

    int Count() const { return static_cast<int>(m_argv.size()); }
    char** Argv() { return m_argv.data(); }
    const char* operator[](int i) const { return m_argv[static_cast<std::size_t>(i)]; }

    // Records a vector in the class-wide fields (the constructor does not
    // consult them).
    static void AddArguments(int argc, const char* const* argv);
    static int s_argc;
    static const char* const* s_argv;

private:
    void Rebuild();

    std::vector<char*> m_argv;
    std::vector<char> m_storage;
};

using ExitFn = void (*)(void*);

// args: arguments separated by newlines (null or empty for none); empty lines
// are dropped. exitFn(param) runs on the main loop when the child ends.
// reuse lets a running instance of the bundle stand for a new start. pid may
// be null.
bool LaunchChildProcessWithArguments(const char* bundlePath, const char* args, ExitFn exitFn, void* param,
                                     bool reuse, int* pid);
bool LaunchChildProcessWithArguments(const char* bundlePath, int argc, char** argv, ExitFn exitFn, void* param,
                                     bool reuse, int* pid);
bool LaunchChildProcess(const char* bundlePath, ExitFn exitFn, void* param, bool reuse, int* pid);
// Runs the bundle's executable through the elevation helper with args as its
// single argument; exitFn, param, the flag and pid are not used.
bool LaunchChildProcessWithArgumentsElevated(const char* bundlePath, const char* args, ExitFn exitFn, void* param,
                                             bool unused, int* pid);

bool IsProcessRunning(unsigned long pid);
bool IsProcessRunning(const char* path, bool byName);
// Calls callback for each of the user's processes whose bundle name (without
// its extension) begins name, followed in name by its end, '.' or '/'.
bool ListMatchingProcesses(const char* name, void (*callback)(const char* bundlePath, unsigned long pid, void* param),
                           void* param, bool unused);

} // namespace Corvenal::Process

namespace OS_API {

struct OSInfo {
    uint32_t major;
    uint32_t minor;
    uint32_t bugfix;
    uint32_t reserved0;
    uint32_t reserved1;
    char build[32];
    char name[128];
    uint8_t extra; // no defined meaning; 0
};

void GetOSInfo(OSInfo* info);

} // namespace OS_API

namespace System_ArgumentPassing {

using ProcessSerialNumber = Platform::ProcessSerialNumber;
using Dictionary = Platform::StringDict;

// The launch that hands over an argument list; null on systems before 10.5,
// where arguments travel in the hand-over file instead.
using LaunchFn = bool (*)(const std::string& program, const std::vector<std::string>& args, pid_t* pid,
                          std::function<void()> onExit);
extern LaunchFn LSOpenApplication_;
// Reads the system version and sets LSOpenApplication_ (run at start-up).
void ImportSymbols();

Corvenal::string GetExtraArguments();
Dictionary& GetOurArgumentDictionary();
bool WriteOurArgumentDictionary(Dictionary& dict);
Corvenal::string PathForPSN(const ProcessSerialNumber& psn);
Corvenal::string MakeCanonicalPath(const char* path); // empty on failure

} // namespace System_ArgumentPassing

namespace System_Process {
// Replaces the sleep behind Process::Sleep (null restores it).
void SetSleeper(void (*sleeper)(unsigned long long microseconds));
} // namespace System_Process
