// Runs a piece of a test in a child process that has dropped to an
// unprivileged user, since root passes every access check.
#pragma once

#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

// The child's exit code: what body returned (0 to 255), 254 when dropping the
// rights failed, 255 when the child ended abnormally.
inline int RunUnprivileged(const std::function<int()>& body)
{
    pid_t pid = fork();
    if (pid < 0)
        return 255;
    if (pid == 0) {
        if (geteuid() == 0) {
            const passwd* nobody = getpwnam("nobody");
            uid_t uid = nobody ? nobody->pw_uid : 65534;
            gid_t gid = nobody ? nobody->pw_gid : 65534;
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                _exit(254);
        }
        _exit(body() & 0xff);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return 255;
    return WEXITSTATUS(status);
}

} // namespace TestSupport
