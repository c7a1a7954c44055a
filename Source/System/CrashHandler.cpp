/*
 * Turns a fatal signal into a logged error report, along two separate paths.
 * InitializeExceptionHandler starts a serving thread and installs OnFault, which records the
 * fault, wakes that thread and parks the faulting one; the serving thread suspends the others,
 * builds an error record and hands it to DisplayError. SetExceptionHandler installs a callback
 * over the same signals and keeps the earlier actions, so when it is called second, a fault goes
 * to the callback first and then, raised again, to OnFault. The configuration has to be complete
 * before InitializeCrashHandler, which copies it.
 */
#include "Corvenal/CrashHandler.h"
#include "Corvenal/Kernel.h"

#include "Corvenal/Error.h"
#include "Corvenal/Log.h"
#include "Corvenal/Path.h"
#include "Corvenal/StackTrace.h"
#include "Corvenal/String.h"
#include "Platform/Bundle.h"
#include "Platform/Folders.h"
#include "Platform/SoundFile.h"
#include "Platform/ThreadControl.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <cstring>

namespace Corvenal::Debug {

namespace {

// Mach's exception types, which the log and the reporter expect.
constexpr int k_excBadAccess = 1;
constexpr int k_excBadInstruction = 2;
constexpr int k_excArithmetic = 3;

// A suspended thread holding the heap lock must not hang the crash forever.
constexpr unsigned k_crashTimeLimitSeconds = 30;
constexpr size_t k_altStackSize = 64 * 1024;

// What the faulting thread hands to the serving thread.
struct FaultRecord {
    pid_t m_thread;
    int m_signal;
    int m_code;
    void* m_address;
    ucontext_t m_context;
};

// Written by the one thread that wins s_faultClaimed and read only after sem_wait has returned;
// the semaphore makes the finished record visible to the serving thread.
FaultRecord s_fault;
sem_t s_faultReady;
// Goes from 0 to 1 and is not put back: one process reports one fault.
std::atomic<int> s_faultClaimed{0};
// Lets OnFault recognise a fault in the serving thread itself.
std::atomic<pid_t> s_serverThread{0};
bool s_serverStarted = false;
char s_altStack[k_altStackSize] __attribute__((aligned(16)));

constexpr int k_faultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

// codes must have room for two words; count tells how many were filled. A read of the unmapped
// address 0x10 arrives as SIGSEGV with SEGV_MAPERR and gives type 1 with codes 1 and 0x10, which
// FormatExceptionDetail prints as EXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000010. A write
// to a read-only page has SEGV_ACCERR and gives 2 in place of the 1.
void MapFault(const FaultRecord& f, int& type, uint64_t* codes, unsigned& count)
{
    count = 0;
    switch (f.m_signal) {
    case SIGSEGV:
    case SIGBUS:
        type = k_excBadAccess;
        codes[0] = (f.m_signal == SIGSEGV ? f.m_code == SEGV_MAPERR : f.m_code == BUS_ADRERR) ? 1 : 2;
        codes[1] = reinterpret_cast<uintptr_t>(f.m_address);
        count = 2;
        break;
    case SIGILL:
        type = k_excBadInstruction;
        codes[0] = (f.m_code == ILL_ILLOPC || f.m_code == ILL_ILLOPN || f.m_code == ILL_ILLADR) ? 1 : 0;
        count = 1;
        break;
    case SIGFPE:
        type = k_excArithmetic;
        codes[0] = 1;
        switch (f.m_code) {
        case FPE_INTDIV: codes[1] = 1; break; // EXC_I386_DIV
        case FPE_INTOVF: codes[1] = 2; break; // EXC_I386_INTO
        default: codes[1] = 8; break;         // SSE floating-point faults
        }
        count = 2;
        break;
    default:
        // Type 0 lies below the name table, so the text becomes UNKNOWN EXCEPTION.
        type = 0;
        break;
    }
}

[[noreturn]] void CrashTimeLimit(int)
{
    _exit(1);
}

// Runs on the serving thread and ends the process on every way out. The last TerminateApp is
// reached only when DisplayError was refused or suppressed.
[[noreturn]] void RunCrashSequence()
{
    // Time-bound the sequence: a suspended thread may hold a lock we need.
    struct sigaction alarmAction{};
    alarmAction.sa_handler = CrashTimeLimit;
    sigaction(SIGALRM, &alarmAction, nullptr);
    // Set before the other threads are suspended, so that the limit covers the suspension too.
    alarm(k_crashTimeLimitSeconds);

    Platform::SuspendOtherThreads suspended;
    if (s_fault.m_thread == Platform::CurrentThreadId())
        Kernel::TerminateApp(1);

    static SContext context;
    ConvertContext(context, s_fault.m_context, s_fault.m_thread);
    context.m_exception = 1;

    int type = 0;
    uint64_t codes[2] = {};
    unsigned count = 0;
    MapFault(s_fault, type, codes, count);
    static char detail[256];
    FormatExceptionDetail(detail, sizeof(detail), type, codes, count);

    // Null means that another error holds the single record. Its thread is suspended by now and
    // could not release it, so waiting would be useless.
    ErrorInfo* info = AcquireErrorBuffer(static_cast<int>(k_errorFatalException));
    if (!info)
        Kernel::TerminateApp(1);
    info->m_text = "short exception";
    info->m_detail = detail;
    info->m_context = &context;
    info->m_flag = 0;
    DisplayError(*info);
    ReleaseErrorBuffer(info);
    Kernel::TerminateApp(1);
}

void* ServeFaults(void*)
{
    s_serverThread = Platform::CurrentThreadId();
    while (sem_wait(&s_faultReady) != 0) {
        // interrupted (the thread suspension signal among others): wait on
    }
    RunCrashSequence();
}

// Only records, posts and pauses. The formatting and logging are left to the serving thread, whose
// own stack is intact even when this one has overflowed.
void OnFault(int signal, siginfo_t* info, void* machine)
{
    pid_t self = Platform::CurrentThreadId();
    // The serving thread can't wait for itself: parked here, it would leave nobody to end the
    // process.
    if (self == s_serverThread.load())
        _exit(1);
    int expected = 0;
    if (s_faultClaimed.compare_exchange_strong(expected, 1)) {
        s_fault.m_thread = self;
        s_fault.m_signal = signal;
        s_fault.m_code = info->si_code;
        s_fault.m_address = info->si_addr;
        // The copied fpregs pointer still leads into this thread's signal frame, which stays valid
        // because the handler never returns.
        std::memcpy(&s_fault.m_context, machine, sizeof(ucontext_t));
        sem_post(&s_faultReady);
    }
    // The serving thread ends the process; a second fault waits with the first.
    for (;;)
        pause();
}

// Returns 0 or an error number. A later call starts no second thread, as s_serverStarted is set,
// but sets the alternate stack and the actions anew. The flag is a plain bool, so calls must not
// overlap.
int InitializeExceptionHandler()
{
    // A disabled handler counts as success; the caller can't tell it from an installed one.
    if (Platform::UserDefaults::Standard().GetBool("DisableExceptionHandler"))
        return 0;
    // The serving thread comes before the signal actions: a fault caught with no thread to wake
    // would park its own thread for ever.
    if (!s_serverStarted) {
        if (sem_init(&s_faultReady, 0, 0) != 0)
            return errno;
        pthread_t server;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        int rc = pthread_create(&server, &attr, ServeFaults, nullptr);
        pthread_attr_destroy(&attr);
        if (rc != 0)
            return rc;
        pthread_setname_np(server, "Crash Handler");
        s_serverStarted = true;
    }
    // The alternate stack serves the installing thread, so that a stack
    // overflow there is still reported.
    stack_t stack{};
    stack.ss_sp = s_altStack;
    stack.ss_size = sizeof(s_altStack);
    if (sigaltstack(&stack, nullptr) != 0)
        return errno;
    struct sigaction action{};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : k_faultSignals)
        if (sigaction(signal, &action, nullptr) != 0)
            return errno;
    return 0;
}

bool AlwaysAccept(const ErrorInfo&)
{
    return true;
}

bool IsRegularFile(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The reporter that a process with administrator rights starts: opened once
// at set-up and started through that descriptor.
std::atomic<int> s_reporterFd{-1};

// Opens a program without following a link on the way from the shared data
// folder (from the folder that holds it, when it lies elsewhere), and only
// when no other user can have written it.
int OpenSoundProgram(const std::string& path) { return Platform::OpenSoundFile(path); }

} // namespace

int BuildProductId(CoreProductId id, CoreProductVariant variant)
{
    // For id 5 and variant 2: 1905, then 190502, then 19050211. The remainders hold id to two
    // digits, so 105 gives the same result as 5.
    return ((id % 100 + 1900) * 100 + variant % 10) * 100 + 11;
}

// Each branch checks count before it reads codes, so with fewer words the caller gets the plain
// name. An integer division by zero comes from MapFault as type 3 with codes 1 and 1 and becomes
// EXC_ARITHMETIC EXC_I386_DIV.
void FormatExceptionDetail(char* out, unsigned long size, int type, const uint64_t* codes, unsigned count)
{
    static const char* const names[] = {"EXC_BAD_ACCESS",  "EXC_BAD_INSTRUCTION", "EXC_ARITHMETIC",
                                        "EXC_EMULATION",   "EXC_SOFTWARE",        "EXC_BREAKPOINT",
                                        "EXC_SYSCALL",     "EXC_MACH_SYSCALL",    "EXC_RPC_ALERT"};
    String::Copy(out, type >= 1 && type <= 9 ? names[type - 1] : "UNKNOWN EXCEPTION", size);
    char part[64];
    if (type == k_excBadAccess && count >= 2) {
        if (codes[0] == 1)
            String::Append(out, " KERN_INVALID_ADDRESS", size);
        else if (codes[0] == 2)
            String::Append(out, " KERN_PROTECTION_FAILURE", size);
        Kernel::snprintf(part, sizeof(part), " %8.8llx %8.8llx", static_cast<unsigned long long>(codes[0]),
                         static_cast<unsigned long long>(codes[1]));
        String::Append(out, part, size);
    } else if (type == k_excBadInstruction && count >= 1 && codes[0] == 1) {
        String::Append(out, " EXC_I386_INVOP", size);
    } else if (type == k_excArithmetic && count >= 2) {
        // The subcode is the second word; a single word names nothing.
        static const char* const subcodes[] = {" EXC_I386_DIV",    " EXC_I386_INTO",   " EXC_I386_NOEXT",
                                               " EXC_I386_EXTOVR", " EXC_I386_EXTERR", " EXC_I386_EMERR",
                                               " EXC_I386_BOUND",  " EXC_I386_SSEEXTERR"};
        if (codes[1] >= 1 && codes[1] <= 8)
            String::Append(out, subcodes[codes[1] - 1], size);
    }
}

// Leaves m_buildType empty for the caller, and m_reporterPath empty unless the application folder
// is absolute and the bundled reporter is a regular file. With an empty path LogToServer starts
// nothing.
void GetDefaultCrashHandlerConfig(CrashHandlerConfig& config, const char* projectName, int projectId, int build)
{
    std::memset(&config, 0, sizeof(config));
    String::Copy(config.m_projectName, projectName, sizeof(config.m_projectName));
    config.m_projectId = projectId;
    config.m_buildNumber = build;
    Kernel::GetAppName(nullptr, 0, nullptr, 0, config.m_appFolder, sizeof(config.m_appFolder));

    char game[1024];
    String::JoinPath(game, sizeof(game), config.m_appFolder, "Realm of Ashes.app");
    std::string reporter = Platform::Bundle(game).ResourcesPath() + "Error Reporter.app";
    std::string executable = Platform::Bundle(reporter).ExecutablePath();
    if (config.m_appFolder[0] == '/' && IsRegularFile(executable.c_str()))
        String::Copy(config.m_reporterPath, executable.c_str(), sizeof(config.m_reporterPath));
}

// Replaces the reporter the configuration had: the first name that is a bundle with a regular
// executable wins, and if none is, the path stays empty. Call it before InitializeCrashHandler.
void SetErrorReporter(CrashHandlerConfig& config, const char** names, unsigned long count, const char* folder)
{
    config.m_reporterPath[0] = 0;
    // Never look for a program to run relative to the working directory.
    if (!folder || folder[0] != '/')
        return;
    for (unsigned long i = 0; i < count; ++i) {
        char path[1024];
        String::JoinPath(path, sizeof(path), folder, names[i]);
        Platform::Bundle bundle(path);
        if (!bundle.Exists())
            continue;
        std::string executable = bundle.ExecutablePath();
        // The length check passes over a path that would be cut, since the shortened one would
        // name a different file.
        if (IsRegularFile(executable.c_str()) && executable.size() < sizeof(config.m_reporterPath)) {
            String::Copy(config.m_reporterPath, executable.c_str(), sizeof(config.m_reporterPath));
            return;
        }
    }
}

int InitializeCrashHandler(const CrashHandlerConfig& config)
{
    s_LoggingConfig = config;
    // With administrator rights the reporter runs as root: the program that
    // starts is the one checked now, and one that another user could have
    // put there is not started at all.
    int old = s_reporterFd.exchange(-1);
    if (old >= 0)
        close(old);
    // Without administrator rights s_reporterFd stays -1, and LogToServer starts the reporter by
    // its path.
    if (geteuid() == 0 && s_LoggingConfig.m_reporterPath[0]) {
        int fd = OpenSoundProgram(s_LoggingConfig.m_reporterPath);
        if (fd < 0)
            s_LoggingConfig.m_reporterPath[0] = 0;
        else
            s_reporterFd.store(fd);
    }
    int rc = InitializeExceptionHandler();
    WriteAppLogHeader = WriteDefaultHeader;
    // DisplayError calls the loggers in order of registration. They are added even when rc is an
    // error, because DisplayError also serves errors that do not come from a signal.
    AddLogger(Internal::LogToFile, AlwaysAccept);
    AddLogger(Internal::LogToCrashdump, AlwaysAccept);
    AddLogger(Internal::LogToServer, AlwaysAccept);
    return rc;
}

int DefaultCrashHandling(const char* projectName, const char* buildType, int projectId, int build)
{
    CrashHandlerConfig config;
    GetDefaultCrashHandlerConfig(config, projectName, projectId, build);
    String::Copy(config.m_buildType, buildType, sizeof(config.m_buildType));
    return InitializeCrashHandler(config);
}

int DefaultCrashHandling(const char* projectName, int projectId, int build)
{
    // Only the last digit of the project number is replaced: 127 / 10 is 12, so 127 becomes 121.
    return DefaultCrashHandling(projectName, "Release", (projectId / 10) * 10 + 1, build);
}

namespace Internal {

// Starts the reporter with the path of the last log file as its argument. It doesn't wait for the
// child, as DisplayError ends this process once the loggers are done.
void LogToServer(const ErrorInfo& info)
{
    if (!info.m_messages || !s_LoggingConfig.m_reporterPath[0] || !s_logLastFile[0])
        return;
    int fd = s_reporterFd.load();
    if (fd < 0) {
        Kernel::RunProcess(s_LoggingConfig.m_reporterPath, s_logLastFile);
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        char* argv[] = {s_LoggingConfig.m_reporterPath, s_logLastFile, nullptr};
        // fexecve runs the file behind the descriptor, whatever lies at the path by now. It
        // returns only on failure, and _exit then keeps the child from going on with the parent's
        // code.
        fexecve(fd, argv, environ);
        _exit(0);
    }
}

} // namespace Internal

// The signal path.

namespace {

constexpr int k_callbackSignals[] = {SIGINT, SIGILL, SIGFPE, SIGBUS, SIGSEGV};
constexpr unsigned k_callbackSignalCount = sizeof(k_callbackSignals) / sizeof(k_callbackSignals[0]);
std::atomic<ExceptionCallback> s_callback{nullptr};
// Entry i belongs to k_callbackSignals[i].
struct sigaction s_previous[k_callbackSignalCount];
void* s_signalingFunction = nullptr;

unsigned SignalKind(int signal)
{
    switch (signal) {
    case SIGINT: return k_exceptionInterrupt;
    case SIGILL: return k_exceptionIllegalInstruction;
    case SIGFPE: return k_exceptionFloatingPoint;
    case SIGBUS:
    case SIGSEGV: return k_exceptionAccessViolation;
    default: return k_exceptionUnknown;
    }
}

// Puts back the first upTo actions, the latest first. When installing fails at index 2, entries 1
// and 0 are restored.
void RestorePrevious(unsigned upTo)
{
    while (upTo > 0) {
        --upTo;
        sigaction(k_callbackSignals[upTo], &s_previous[upTo], nullptr);
    }
}

// After SIGINT the program resumes with the callback still installed. For the other signals the
// callback is called once and taken out, and the repeated fault goes to the earlier action.
void OnCallbackSignal(int signal, siginfo_t*, void* machine)
{
    ExceptionCallback callback = s_callback.load();
    const ucontext_t& uc = *static_cast<const ucontext_t*>(machine);
    const greg_t* r = uc.uc_mcontext.gregs;
    machineState_t state{};
    state.m_trapNumber = static_cast<uint64_t>(r[REG_TRAPNO]);
    state.m_errorCode = static_cast<uint64_t>(r[REG_ERR]);
    state.m_faultAddress = static_cast<uint64_t>(r[REG_CR2]);
    state.m_rax = r[REG_RAX];
    state.m_rbx = r[REG_RBX];
    state.m_rcx = r[REG_RCX];
    state.m_rdx = r[REG_RDX];
    state.m_rdi = r[REG_RDI];
    state.m_rsi = r[REG_RSI];
    state.m_rbp = r[REG_RBP];
    state.m_rsp = r[REG_RSP];
    state.m_r8 = r[REG_R8];
    state.m_r9 = r[REG_R9];
    state.m_r10 = r[REG_R10];
    state.m_r11 = r[REG_R11];
    state.m_r12 = r[REG_R12];
    state.m_r13 = r[REG_R13];
    state.m_r14 = r[REG_R14];
    state.m_r15 = r[REG_R15];
    state.m_rip = r[REG_RIP];
    state.m_rflags = r[REG_EFL];
    if (uc.uc_mcontext.fpregs)
        std::memcpy(state.m_fpState, uc.uc_mcontext.fpregs, sizeof(state.m_fpState));
    // This is the address of the instruction, not of the memory it touched, which is in
    // m_faultAddress. It is stored before the call, so the callback can already ask
    // GetSignalingFunction.
    void* address = reinterpret_cast<void*>(r[REG_RIP]);
    System_Debug::SetSignalingFunction(address);
    if (callback)
        callback(SignalKind(signal), static_cast<unsigned>(signal), address, &state);
    if (signal != SIGINT) {
        // Returning would run the faulting instruction again and again: let
        // it fault once more under the actions that were there before.
        s_callback = nullptr;
        RestorePrevious(k_callbackSignalCount);
    }
}

} // namespace

// A null handler uninstalls. While one handler is in place another is ignored with result 0:
// installing again would overwrite s_previous with OnCallbackSignal itself and lose the earlier
// actions.
int SetExceptionHandler(ExceptionCallback handler)
{
    if (!handler) {
        if (s_callback.exchange(nullptr))
            RestorePrevious(k_callbackSignalCount);
        return 0;
    }
    if (s_callback.load())
        return 0;
    struct sigaction action{};
    action.sa_sigaction = OnCallbackSignal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    // Set before the first sigaction, so that a signal arriving during the loop finds the
    // callback.
    s_callback = handler;
    for (unsigned i = 0; i < k_callbackSignalCount; ++i) {
        if (sigaction(k_callbackSignals[i], &action, &s_previous[i]) != 0) {
            // RestorePrevious calls sigaction, which can change errno, so the value is saved
            // first.
            int error = errno;
            RestorePrevious(i);
            s_callback = nullptr;
            return error;
        }
    }
    return 0;
}

// Writes the fault to Exceptions.log. A null state is printed as zeros, and a kind of 7 or more as
// unknown exception.
void DefaultExceptionHandler(unsigned kind, unsigned code, void* address, machineState_t* s)
{
    static const char* const kinds[] = {"no exception",
                                        "unknown exception",
                                        "illegal instruction",
                                        "memory access violation",
                                        "divide by zero",
                                        "floating-point exception",
                                        "interrupt/break"};
    machineState_t none{};
    if (!s)
        s = &none;
    Log::Printf(4, "Exceptions.log",
                "\n\tCorvenal Core Exception: %s\n\tNative Exception Code: 0x%x\n\tException Address: 0x%08lx"
                "\n\tEAX    = 0x%08lx\n\tEBX    = 0x%08lx\n\tECX    = 0x%08lx\n\tEDX    = 0x%08lx"
                "\n\tEDI    = 0x%08lx\n\tESI    = 0x%08lx\n\tESP    = 0x%08lx\n\tEBP    = 0x%08lx"
                "\n\tEIP    = 0x%08lx\n\tEFLAGS = 0x%08lx\n\t",
                kind < 7 ? kinds[kind] : kinds[1], code, reinterpret_cast<unsigned long>(address),
                static_cast<unsigned long>(s->m_rax), static_cast<unsigned long>(s->m_rbx),
                static_cast<unsigned long>(s->m_rcx), static_cast<unsigned long>(s->m_rdx),
                static_cast<unsigned long>(s->m_rdi), static_cast<unsigned long>(s->m_rsi),
                static_cast<unsigned long>(s->m_rsp), static_cast<unsigned long>(s->m_rbp),
                static_cast<unsigned long>(s->m_rip), static_cast<unsigned long>(s->m_rflags));
}

} // namespace Corvenal::Debug

namespace System_Debug {

void SetSignalingFunction(void* address)
{
    Corvenal::Debug::s_signalingFunction = address;
}

void* GetSignalingFunction()
{
    return Corvenal::Debug::s_signalingFunction;
}

} // namespace System_Debug
