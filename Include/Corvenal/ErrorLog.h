// The error log file: a dated text file in the application's "Errors"
// folder with a header about the product and the machine, the error
// message, the application's own header lines and a dump of the machine
// state (registers, every thread's stack trace, the modules of interest and
// memory around the instruction and stack pointers). Every line ends with
// CR LF. Raw descriptors and fixed buffers only.
#pragma once

#include "Corvenal/DebugText.h"

#include <cstdint>

namespace Corvenal::Debug {

struct ErrorInfo;
struct SContext;

// What the crash handler was set up with; the error log reads the product
// lines from it.
struct CrashHandlerConfig {
    char m_reporterPath[1024];
    char m_appFolder[1024];
    char m_projectName[64];
    char m_buildType[64];
    int32_t m_projectId;
    int32_t m_buildNumber;
};
extern CrashHandlerConfig s_LoggingConfig;

// The path of the last error log written (empty when none), for the reporter.
extern char s_logLastFile[1024];

// Lines of at most 508 characters, each followed by CR LF.
class FileLogWriter : public ILogWriter {
public:
    static constexpr unsigned k_maxLine = 508;

    explicit FileLogWriter(int fd = -1) : m_fd(fd) {}
    ~FileLogWriter() override { Close(); }
    void WriteLine(const char* format, ...) override __attribute__((format(printf, 2, 3)));

    int Descriptor() const { return m_fd; }
    void Attach(int fd)
    {
        Close();
        m_fd = fd;
    }
    void Close();

    // The process's writer of error logs.
    static FileLogWriter& Instance();

private:
    int m_fd;
};

// Writes the header, the message and the application header into a new
// file in the record's errors folder; null when the file cannot be made.
// kind: "Crash" or "Error" (null gives " Log").
ILogWriter* CreateErrorLog(const char* kind, const char* message, const ErrorInfo& info);

// flags 0 or with bit 0: every part; else bit 1 title, 2 application, 3 time,
// 4 computer, 5 user.
void LogComputerInfoHeader(unsigned flags, ILogWriter& writer, const char* title, const ErrorInfo& info);
// flags 0 or with bit 0: every section; else bit 1 registers, 2 stack traces,
// 3 modules, 4 memory. Registers and memory need a context.
void LogMachineState(unsigned flags, ILogWriter& writer, unsigned threadFlags, SContext* context);

// A CR LF, then the text with bare line ends made CR LF, ending in CR LF.
void WriteMessageToLog(int fd, const char* text);

void sLogSeparatorLine(ILogWriter& writer, char c, long longLine);
void sLogHeader(ILogWriter& writer, const char* title);
// One line per 16 bytes; an unreadable line ends the dump. With header, the
// dump starts at the 16-byte boundary below address and a first line marks
// the starting byte.
void sLogMemoryHexDump(ILogWriter& writer, const void* address, unsigned size, bool header);

// Fills the application's own header lines (text of 20480 bytes).
using AppLogHeaderFn = void (*)(char* text, unsigned size);
extern AppLogHeaderFn WriteAppLogHeader;
// "Project: ", "Build: " and "Project Name: " from the crash configuration.
void WriteDefaultHeader(char* text, unsigned size);

} // namespace Corvenal::Debug
