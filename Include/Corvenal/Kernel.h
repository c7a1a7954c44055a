// The services the error path needs (error display, error logs, the crash
// handler), in forms that avoid the heap: they run while the process may be
// failing.
#pragma once

#include <cstdarg>

namespace Kernel {
void GetAppName(char* path, int pathSize, char* name, int nameSize, char* folder, int folderSize);
void GetTimeString(char* out, unsigned long size);
// An existing folder counts; a symbolic link in its place does not.
bool MakeDirectory(const char* path);
// Read-write, created with mode 0666 or truncated; never through a symbolic
// link in the last two components. -1 on failure.
int CreateLogFile(const char* path);
// Appends; the same link rules. -1 on failure.
int OpenAppendFile(const char* path);
bool Write(int fd, const void* data, unsigned long length);
void Close(int fd);
int vsnprintf(char* out, unsigned long size, const char* format, va_list args);
int snprintf(char* out, unsigned long size, const char* format, ...) __attribute__((format(printf, 3, 4)));
[[noreturn]] void TerminateApp(int status);
unsigned CurrentThreadId();
bool GetUsername(char* out, unsigned long size);
bool GetComputername(char* out, unsigned long size);
bool CanReadAddress(const void* address, unsigned long length);
bool RunProcess(const char* path, const char* argument);
} // namespace Kernel
