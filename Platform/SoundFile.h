// Files that a process with administrator rights reads or starts from folders
// that other users can write into.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace Platform {

// A plain file with one name, owned by root or this user, that neither its
// group nor others may write: no other user could have written it.
inline bool NoOtherUserCouldWrite(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == 0 || st.st_uid == geteuid()) &&
           !(st.st_mode & 022);
}

inline bool NoOtherUserCouldWrite(int fd)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && NoOtherUserCouldWrite(st);
}

// Opens path for reading from the shared data folder (from the folder that
// holds path when it lies elsewhere) through open folders without following a
// link, and the file itself without blocking; -1 unless the open file passes
// NoOtherUserCouldWrite. errno is ENOENT when something on the way is missing.
int OpenSoundFile(const std::string& path);

} // namespace Platform
