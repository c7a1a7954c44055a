// Random text into every reader of the agent's answers: the JSON readers
// (through the parser, with a handful of statuses), the launch answer and the
// status check's text scan.
#include "BootstrapperLib/Agent/StatusCheck.h"
#include "engine/Readers.h"

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace Kestrel;
    std::string text(reinterpret_cast<const char*>(data), size);

    // parseJSON reports failures on standard output; keep the run quiet.
    static FILE* quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;

    Json object;
    if (parseJSON(text, object)) {
        static const Reader k_readers[] = {HandleAgentRunning, HandleAgentStatus, HandleGamePresent,
                                           HandleUpdate,       HandleOptions,     HandleCheckKestrelUpdate,
                                           HandleInstall,      HandleUpdateStatus, HandleKestrelUpdateStatus};
        for (Reader reader : k_readers) {
            for (long status : {200L, 202L, 404L, 409L, 500L}) {
                Message message;
                try {
                    reader(object, Command(Command::UpdateStatus, "client"), message, status);
                } catch (const JsonError&) {
                    // "Bad cast" is an answer the exchange turns into an engine error.
                }
                if (message.IsEmpty())
                    __builtin_trap(); // every reader makes its result first
            }
        }
    }
    for (long status : {200L, 409L, 503L}) {
        LaunchResult result{Command(Command::LaunchGame)};
        ReadLaunchAnswer(text, result, status);
    }
    Agent::Details details;
    Agent::AsyncStatusCheck::ScanStatus(text.c_str(), details);
    if (details.version[sizeof details.version - 1] || details.authorization[sizeof details.authorization - 1])
        __builtin_trap(); // the buffers stay terminated
    return 0;
}
