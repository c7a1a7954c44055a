// The stand-in error reporter: appends the error log's path it was given,
// and a line end, to the file that $CVN_ERROR_REPORTER_RECORD names.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    const char* record = std::getenv("CVN_ERROR_REPORTER_RECORD");
    if (!record || argc < 2)
        return 2;
    int fd = open(record, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return 1;
    bool ok = write(fd, argv[1], std::strlen(argv[1])) >= 0 && write(fd, "\n", 1) == 1;
    close(fd);
    return ok ? 0 : 1;
}
