#include "Platform/Launch.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Platform {
namespace {

std::mutex s_mutex;
Dispatcher s_dispatcher;
std::string s_helperOverride;

void Reap(pid_t pid, ExitCallback onExit)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!onExit)
        return;
    Dispatcher dispatch;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        dispatch = s_dispatcher;
    }
    if (dispatch)
        dispatch(std::move(onExit));
    else
        onExit();
}

} // namespace

void SetMainThreadDispatcher(Dispatcher dispatcher)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_dispatcher = std::move(dispatcher);
}

bool Spawn(const std::string& program, const std::vector<std::string>& args, pid_t* pid, ExitCallback onExit)
{
    if (program.empty())
        return false;
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // A child starts with the default broken-pipe action and no blocked
    // signals, whatever this process or the calling thread has set.
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return false;
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    int rc = program.find('/') == std::string::npos
                 ? posix_spawnp(&child, program.c_str(), nullptr, &attr, argv.data(), environ)
                 : posix_spawn(&child, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return false;
    if (pid)
        *pid = child;
    // One waiting thread per child: it blocks in waitpid for exactly that
    // child, so nothing else's children are taken from their owners.
    try {
        std::thread(Reap, child, std::move(onExit)).detach();
    } catch (...) {
        // Without a thread the child would stay a zombie; it still runs.
        return true;
    }
    return true;
}

std::string ElevationHelper()
{
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (!s_helperOverride.empty())
            return s_helperOverride;
    }
    const char* env = std::getenv("CVN_ELEVATION_HELPER");
    return env && *env ? std::string(env) : std::string("pkexec");
}

void SetElevationHelper(const std::string& program)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_helperOverride = program;
}

bool SpawnElevated(const std::string& executable, const std::string& argument, pid_t* pid)
{
    if (executable.empty())
        return false;
    return Spawn(ElevationHelper(), {executable, argument}, pid);
}

bool HasAdministratorRights() { return geteuid() == 0; }

} // namespace Platform
