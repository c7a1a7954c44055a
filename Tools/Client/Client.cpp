// The stand-in launcher client: appends the arguments it was started with,
// one per line and then an empty line, to the file that $CVN_CLIENT_RECORD
// names, and exits.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    const char* record = std::getenv("CVN_CLIENT_RECORD");
    if (!record || !*record)
        return 2;
    std::string text;
    for (int i = 1; i < argc; ++i) {
        text += argv[i];
        text += '\n';
    }
    text += '\n';
    int fd = open(record, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return 1;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok ? 0 : 1;
}
