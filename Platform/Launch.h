// Starting programs. Always an argument vector handed to exec, never a shell.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Platform {

using ExitCallback = std::function<void()>;
using Dispatcher = std::function<void(std::function<void()>)>;

// Exit callbacks are handed to the dispatcher, which plays the application's
// main event loop; by default they run on the reaper thread itself.
void SetMainThreadDispatcher(Dispatcher dispatcher);

// Starts program with argv[0] = program and the arguments after it. A program
// without '/' is looked up in PATH. Every child is reaped by a reaper thread;
// onExit (may be empty) is dispatched once the child has ended. False when
// the program could not be started; onExit is then dropped and never called.
bool Spawn(const std::string& program, const std::vector<std::string>& args, pid_t* pid = nullptr,
           ExitCallback onExit = {});

// The elevation helper: $CVN_ELEVATION_HELPER, default "pkexec"; a test may
// set it (an empty text returns to the environment's value).
std::string ElevationHelper();
void SetElevationHelper(const std::string& program);

// Runs [helper, executable, argument]: the argument stays one argument.
bool SpawnElevated(const std::string& executable, const std::string& argument, pid_t* pid = nullptr);

// Administrator rights: an effective user id of 0.
bool HasAdministratorRights();

} // namespace Platform
