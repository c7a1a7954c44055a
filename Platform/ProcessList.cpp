/*
 * Answers questions about processes from /proc and kill, keeping no state between calls. The
 * bundle listing walks the numeric entries of /proc, narrows them to this user's, resolves each
 * executable link and keeps those for which EnclosingBundle finds a bundle. An entry that fails a
 * step is skipped, since processes may end during the walk.
 */
#include "Platform/ProcessList.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Bundle.h"
#include "Platform/PropertyList.h"

namespace Platform {

ProcessSerialNumber CurrentProcessSerialNumber() { return {0, static_cast<uint32_t>(getpid())}; }

ProcessSerialNumber LauncherProcessSerialNumber() { return {0, static_cast<uint32_t>(getppid())}; }

std::vector<RunningProcess> ListBundleProcesses(bool* listed)
{
    std::vector<RunningProcess> list;
    DIR* dir = opendir("/proc");
    if (listed)
        *listed = dir != nullptr;
    if (!dir)
        return list;
    uid_t me = getuid();
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        char* end = nullptr;
        long pid = std::strtol(name, &end, 10);
        // strtol alone would accept leading blanks or a sign, so the first character must be a
        // digit. "1234" passes; "self" and "12a" do not.
        if (!std::isdigit(static_cast<unsigned char>(name[0])) || *end != '\0' || pid <= 0)
            continue;
        std::string base = std::string("/proc/") + name;
        struct stat st {};
        if (stat(base.c_str(), &st) != 0 || st.st_uid != me)
            continue;
        char buf[PATH_MAX + 1];
        // readlink adds no terminating zero, so the string below is built from the length it
        // returns.
        ssize_t n = readlink((base + "/exe").c_str(), buf, PATH_MAX);
        if (n <= 0)
            continue; // ended meanwhile, a zombie or a kernel thread
        std::string exe(buf, static_cast<std::size_t>(n));
        static const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.resize(exe.size() - deleted.size());
        std::string bundle = EnclosingBundle(exe);
        if (bundle.empty())
            continue;
        list.push_back({static_cast<pid_t>(pid), exe, bundle});
    }
    closedir(dir);
    return list;
}

bool ProcessExists(pid_t pid)
{
    // kill takes zero and negative ids as process groups, so they must not reach it.
    if (pid <= 0)
        return false;
    return kill(pid, 0) == 0 || errno == EPERM;
}

std::vector<std::string> CurrentCommandLine()
{
    std::vector<std::string> args;
    std::string content;
    if (!ReadWholeFile("/proc/self/cmdline", content, 1u << 24))
        return args;
    std::size_t pos = 0;
    while (pos < content.size()) {
        // Arguments end in zero bytes: "a\0\0b\0" gives "a", "" and "b", so an empty argument is
        // kept and the final zero adds none.
        std::size_t end = content.find('\0', pos);
        if (end == std::string::npos)
            end = content.size();
        args.push_back(content.substr(pos, end - pos));
        pos = end + 1;
    }
    return args;
}

} // namespace Platform
