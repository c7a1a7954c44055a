/*
 * Writes the text log for an error or crash: a header, the message, then the machine state.
 * LogToFile drives it: CreateErrorLog opens the file and attaches its descriptor to the shared
 * FileLogWriter, LogMachineState prints its sections through the ILogWriter interface, and
 * LogToFile then closes the writer. The message and the hook's header text go straight to the
 * descriptor instead. Section masks select what is printed, and a static flag in both section
 * functions turns away a nested or concurrent call.
 */
#include "Corvenal/ErrorLog.h"
#include "Corvenal/Kernel.h"

#include "Corvenal/Error.h"
#include "Corvenal/StackTrace.h"
#include "Corvenal/String.h"
#include "Corvenal/Symbolizer.h"
#include "Platform/ThreadControl.h"

#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstring>

namespace Corvenal::Debug {

CrashHandlerConfig s_LoggingConfig;
// Set once a log file has been created, so after a failed attempt it still names the previous log.
char s_logLastFile[1024];
// Optional hook: while it is null, CreateErrorLog leaves the application's own header out.
AppLogHeaderFn WriteAppLogHeader;

namespace {

constexpr unsigned k_dumpCodeBytes = 16;
constexpr unsigned k_dumpStackBytes = 1024;
// Two hex digits per pointer byte, so 16 digits with 8-byte pointers.
constexpr unsigned k_addressDigits = 2 * sizeof(void*);
// "ADDRESS: ", four groups of four bytes, then the characters.
constexpr unsigned k_hexColumn = k_addressDigits + 2;
// A group such as "00 11 22 33  " takes 13 characters: eight digits, three single spaces and two
// at the end. With 16 address digits the hex starts at column 18 and the characters at 18 + 52 =
// 70.
constexpr unsigned k_charColumn = k_hexColumn + 4 * 13;

// Re-entry from a fault while the section runs does nothing.
struct ReentryGuard {
    int& m_flag;
    bool m_entered;
    // The exchange returns the old value, so the caller that finds 0 enters. A second thread is
    // turned away like a nested call; it does not wait.
    explicit ReentryGuard(int& flag) : m_flag(flag), m_entered(!__atomic_exchange_n(&flag, 1, __ATOMIC_ACQ_REL)) {}
    ~ReentryGuard()
    {
        // A call that was turned away must leave the flag alone, or it would open the section
        // while the first call is still inside.
        if (m_entered)
            __atomic_store_n(&m_flag, 0, __ATOMIC_RELEASE);
    }
};

// 0 or bit 0 select every section (bits 1 to 5).
unsigned SectionFlags(unsigned flags) { return flags == 0 || (flags & 1) ? 0x3e : flags; }

// Prints the valid registers four to a row. A row needs at most 4 * (15 + 3 + 16) = 136
// characters, which fits the 256-byte line.
void WriteRegisters(ILogWriter& writer, const SContext& context)
{
    char line[256];
    CString text(line, sizeof(line));
    unsigned onLine = 0;
    for (unsigned i = 0; i < context.m_registerCount && i < 128; ++i) {
        const SRegister& r = context.m_registers[i];
        if (!(r.m_flags & k_registerValid))
            continue;
        char value[24];
        // The size flag picks both mask and width: 0x1234 flagged as one byte prints as "34", as
        // two bytes "1234". Without a size flag the value prints as 16 digits.
        if (r.m_flags & k_register1Byte)
            String::Format(value, sizeof(value), "%2.2x", static_cast<unsigned>(r.m_value & 0xff));
        else if (r.m_flags & k_register2Bytes)
            String::Format(value, sizeof(value), "%4.4x", static_cast<unsigned>(r.m_value & 0xffff));
        else if (r.m_flags & k_register4Bytes)
            String::Format(value, sizeof(value), "%8.8x", static_cast<unsigned>(r.m_value & 0xffffffffu));
        else
            String::Format(value, sizeof(value), "%16.16lx", static_cast<unsigned long>(r.m_value));
        char name[16];
        String::Format(name, sizeof(name), "%9s", r.m_name);
        text << name << " = " << value;
        if (++onLine == 4) {
            writer.WriteLine("%s", text.c_str());
            text.Clear();
            onLine = 0;
        }
    }
    // Flushes a last row of fewer than four registers, which the loop has not written.
    if (onLine)
        writer.WriteLine("%s", text.c_str());
    writer.WriteLine("%s", "");
}

void WriteThreads(ILogWriter& writer, unsigned threadFlags, const SContext* context)
{
    // Static to keep the array off the stack of the reporting thread. Calls share it, which works
    // because LogMachineState's guard lets one caller in at a time.
    static FixedArray<SThreadStackTrace, k_maxTraceThreads> traces;
    unsigned n = StackTraceThreads(traces, 0, threadFlags);
    writer.WriteLine("Showing %d/%d threads...", n, n);
    for (unsigned i = 0; i < n; ++i) {
        SThreadStackTrace& t = traces.m_items[i];
        if (i)
            writer.WriteLine("%s", "");
        // The thread that the context belongs to is traced again with that context passed in,
        // before its entry is printed.
        if (context && t.m_threadId == context->m_threadId)
            StackTrace(t, context, 0, threadFlags);
        writer.WriteLine("Thread %d/%d (ID: %08x Stack: %0*lx + %d)", i + 1, n, t.m_threadId,
                         static_cast<int>(k_addressDigits), static_cast<unsigned long>(t.m_stackStart),
                         static_cast<int>(t.m_stackEnd - t.m_stackStart));
        PrintStackTrace(writer, t, threadFlags);
    }
}

} // namespace

void FileLogWriter::WriteLine(const char* format, ...)
{
    if (m_fd < 0)
        return;
    // Room for k_maxLine characters and the line end. The '\r' replaces the terminator, which is
    // fine because the write goes by length.
    char line[k_maxLine + 3];
    va_list args;
    va_start(args, format);
    String::VFormat(line, k_maxLine + 1, format, args);
    va_end(args);
    // Measured on the buffer, so a line that was cut to k_maxLine still gets its line end.
    unsigned long n = String::Length(line);
    line[n++] = '\r';
    line[n++] = '\n';
    Kernel::Write(m_fd, line, n);
}

void FileLogWriter::Close()
{
    if (m_fd >= 0)
        Kernel::Close(m_fd);
    // Makes a second Close harmless and turns later WriteLine calls into no-ops.
    m_fd = -1;
}

// CreateErrorLog attaches the descriptor to this one object and LogToFile closes it through the
// same call, so just one log can be open through it at a time.
FileLogWriter& FileLogWriter::Instance()
{
    static FileLogWriter writer;
    return writer;
}

void sLogSeparatorLine(ILogWriter& writer, char c, long longLine)
{
    char line[80];
    unsigned n = longLine ? 78 : 40;
    std::memset(line, c, n);
    line[n] = 0;
    writer.WriteLine("%s", line);
}

void sLogHeader(ILogWriter& writer, const char* title)
{
    writer.WriteLine("%s", "");
    sLogSeparatorLine(writer, '-', 0);
    writer.WriteLine("    %s", title);
    sLogSeparatorLine(writer, '-', 0);
    writer.WriteLine("%s", "");
}

// Dumps whole lines of 16 bytes; a remainder is dropped, so size 40 gives two lines. With header
// set, the dump starts at the 16-byte boundary at or below address, and a line of '*' marks shows
// where address lies.
void sLogMemoryHexDump(ILogWriter& writer, const void* address, unsigned size, bool header)
{
    uintptr_t start = reinterpret_cast<uintptr_t>(address);
    unsigned lines = size / 16;
    if (header) {
        unsigned first = static_cast<unsigned>(start % 16);
        start -= first;
        // Moving the start back would otherwise lose up to 15 bytes at the end.
        ++lines;
        char mark[k_charColumn + 17];
        std::memset(mark, ' ', k_charColumn + 16);
        mark[k_charColumn + 16] = 0;
        // For an address ending in 7 and 16 address digits, the marks land at 18 + 13 + 9 = 40
        // over the hex and 70 + 7 = 77 over the characters.
        mark[k_hexColumn + (first / 4) * 13 + (first % 4) * 3] = '*';
        mark[k_charColumn + first] = '*';
        writer.WriteLine("%s", mark);
    }
    for (unsigned i = 0; i < lines; ++i) {
        uintptr_t at = start + i * 16u;
        unsigned char bytes[16];
        // The bytes are copied into a local buffer before formatting, so the dump never reads the
        // address directly. The first unreadable line ends the dump.
        if (!Kernel::CanReadAddress(reinterpret_cast<const void*>(at), 16) ||
            !Platform::ReadMemory(reinterpret_cast<const void*>(at), bytes, 16)) {
            writer.WriteLine("%0*lX: <can't read from this address>", static_cast<int>(k_addressDigits),
                             static_cast<unsigned long>(at));
            return;
        }
        char line[k_charColumn + 17];
        CString text(line, sizeof(line));
        char part[24];
        String::Format(part, sizeof(part), "%0*lX: ", static_cast<int>(k_addressDigits), static_cast<unsigned long>(at));
        text << part;
        for (unsigned g = 0; g < 4; ++g) {
            String::Format(part, sizeof(part), "%02X %02X %02X %02X  ", bytes[g * 4], bytes[g * 4 + 1],
                           bytes[g * 4 + 2], bytes[g * 4 + 3]);
            text << part;
        }
        for (unsigned char b : bytes)
            text << static_cast<char>(b >= 0x20 && b < 0x7f ? b : '.');
        writer.WriteLine("%s", text.c_str());
    }
}

// Writes text with a line break before it and one guaranteed after it, turning a bare '\n' into
// "\r\n". "a\nb" becomes "\r\na\r\nb\r\n"; null is treated as empty text.
void WriteMessageToLog(int fd, const char* text)
{
    char buf[1024] = {};
    unsigned n = 0;
    auto put = [&](char c) {
        // Flushes before storing, so text of any length passes through the fixed buffer and at
        // least one character is left for the final write.
        if (n == sizeof(buf)) {
            Kernel::Write(fd, buf, n);
            n = 0;
        }
        buf[n++] = c;
    };
    put('\r');
    put('\n');
    char previous = 0;
    for (const char* p = text ? text : ""; *p; ++p) {
        // Looking at the previous character keeps an existing "\r\n" from becoming "\r\r\n".
        if (*p == '\n' && previous != '\r')
            put('\r');
        put(*p);
        previous = *p;
    }
    if (previous != '\n') {
        put('\r');
        put('\n');
    }
    Kernel::Write(fd, buf, n);
}

void LogComputerInfoHeader(unsigned flags, ILogWriter& writer, const char* title, const ErrorInfo& info)
{
    static int running;
    ReentryGuard guard(running);
    if (!guard.m_entered)
        return;
    // From here on flags is a plain mask: 0x02 title, 0x04 application, 0x08 time, 0x10 computer,
    // 0x20 user.
    flags = SectionFlags(flags);
    const ErrorMessages* m = info.m_messages;
    const char* unknown = "<unknown>";

    sLogSeparatorLine(writer, '=', 1);
    if ((flags & 0x02) && title && title[0]) {
        writer.WriteLine("%s", title);
        writer.WriteLine("%s", "");
    }
    if (flags & 0x04)
        writer.WriteLine("%-10s%s", "App:", m && m->m_appName[0] ? m->m_appName : unknown);
    if (flags & 0x08)
        writer.WriteLine("%-10s%s", "Time:", m && m->m_timeText[0] ? m->m_timeText : unknown);
    if (flags & 0x20) {
        char user[256];
        writer.WriteLine("%-10s%s", "User:", Kernel::GetUsername(user, sizeof(user)) ? user : unknown);
    }
    if (flags & 0x10) {
        char computer[33];
        writer.WriteLine("%-10s%s", "Computer:", Kernel::GetComputername(computer, sizeof(computer)) ? computer : unknown);
    }
    sLogSeparatorLine(writer, '-', 1);
}

void WriteDefaultHeader(char* text, unsigned size)
{
    String::Format(text, size, "Project: %d\nBuild: %d\nProject Name: %s\n\n", s_LoggingConfig.m_projectId,
                   s_LoggingConfig.m_buildNumber, s_LoggingConfig.m_projectName);
}

// Returns the shared writer, still attached to the new file; the caller must close it but does not
// own the object. Null means there were no messages, the path was too long or the file could not
// be created.
ILogWriter* CreateErrorLog(const char* kind, const char* message, const ErrorInfo& info)
{
    const ErrorMessages* m = info.m_messages;
    if (!m)
        return nullptr;
    char name[160];
    String::Format(name, sizeof(name), "%s %s.%s", m->m_timeText, kind ? kind : " Log", "txt");
    char path[1024];
    String::Copy(path, m->m_errorsFolder, sizeof(path));
    unsigned long n = String::Length(path);
    // An empty folder gets no separator, so the name stays relative instead of landing in the
    // root.
    if (n && path[n - 1] != '/')
        String::Append(path, "/", sizeof(path));
    // Refuses a path that would not fit, since a shortened one would name a different file.
    if (String::Length(path) + String::Length(name) >= sizeof(path))
        return nullptr;
    String::Append(path, name, sizeof(path));

    int fd = Kernel::CreateLogFile(path);
    if (fd < 0)
        return nullptr;
    FileLogWriter& writer = FileLogWriter::Instance();
    writer.Attach(fd);
    String::Copy(s_logLastFile, path, sizeof(s_logLastFile));

    char title[128];
    String::Format(title, sizeof(title), "%s: %s (build %d)", s_LoggingConfig.m_projectName,
                   s_LoggingConfig.m_buildType, s_LoggingConfig.m_buildNumber);
    LogComputerInfoHeader(1, writer, title, info);
    // Goes past WriteLine, which would cut a long message at k_maxLine.
    WriteMessageToLog(fd, message);
    if (WriteAppLogHeader) {
        static char header[20480];
        // Emptied first, so a hook that writes nothing adds nothing, and text from an earlier log
        // cannot show up again.
        header[0] = 0;
        WriteAppLogHeader(header, sizeof(header));
        if (header[0])
            WriteMessageToLog(fd, header);
    }
    return &writer;
}

void LogMachineState(unsigned flags, ILogWriter& writer, unsigned threadFlags, SContext* context)
{
    static int running;
    ReentryGuard guard(running);
    if (!guard.m_entered)
        return;
    flags = SectionFlags(flags);
    // Held until the matching Release at the end, so the symbolizer stays referenced across all
    // sections.
    Symbolizer::AddRef();

    sLogSeparatorLine(writer, '-', 1);
    // Registers and the memory dump need a context; threads and modules are printed without one.
    if (context && (flags & 0x02)) {
        sLogHeader(writer, "x86 Registers");
        WriteRegisters(writer, *context);
    }
    if (flags & 0x04) {
        sLogHeader(writer, "Stack Trace (Manual)");
        WriteThreads(writer, threadFlags, context);
    }
    if (flags & 0x08) {
        sLogHeader(writer, "Loaded Modules");
        PrintModules(writer);
    }
    if (context && (flags & 0x10)) {
        sLogHeader(writer, "Memory Dump");
        writer.WriteLine("Code: %d bytes starting at (EIP = %0*lX)", k_dumpCodeBytes, static_cast<int>(k_addressDigits),
                         static_cast<unsigned long>(context->m_instructionPointer));
        writer.WriteLine("%s", "");
        // Without the header option the dump starts exactly at the instruction pointer; 16 bytes
        // make one line.
        sLogMemoryHexDump(writer, reinterpret_cast<const void*>(context->m_instructionPointer), k_dumpCodeBytes, false);
        writer.WriteLine("%s", "");
        writer.WriteLine("%s", "");
        writer.WriteLine("Stack: %d bytes starting at (ESP = %0*lX)", k_dumpStackBytes,
                         static_cast<int>(k_addressDigits), static_cast<unsigned long>(context->m_stackPointer));
        writer.WriteLine("%s", "");
        // 1024 bytes give up to 64 lines, from the stack pointer towards higher addresses.
        sLogMemoryHexDump(writer, reinterpret_cast<const void*>(context->m_stackPointer), k_dumpStackBytes, false);
        writer.WriteLine("%s", "");
        writer.WriteLine("%s", "");
    }
    sLogSeparatorLine(writer, '-', 1);

    Symbolizer::Release();
}

namespace Internal {

void LogToFile(const ErrorInfo& info)
{
    Symbolizer::AddRef();
    // It is a crash only if the context carries an exception; a context without one is still
    // logged as an error.
    const char* kind = info.m_context && info.m_context->m_exception ? "Crash" : "Error";
    const char* message = info.m_messages ? info.m_messages->m_fullMessage : "";
    ILogWriter* writer = CreateErrorLog(kind, message, info);
    // Without a log file the machine state is not collected at all.
    if (writer) {
        LogMachineState(1, *writer, 0, info.m_context);
        FileLogWriter::Instance().Close();
    }
    Symbolizer::Release();
}

} // namespace Internal

} // namespace Corvenal::Debug
