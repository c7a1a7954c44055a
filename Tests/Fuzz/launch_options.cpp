// The control file and the command line: the input up to the first NUL is the
// control file's text, each further NUL-separated piece one argument.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "BootstrapperLib/LaunchManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t cut = input.find('\0');
    Bootstrapper::ArgumentMap map;
    Bootstrapper::FillArgVectorFromControlText(map, input.substr(0, cut));
    while (cut != std::string::npos) {
        std::size_t next = input.find('\0', cut + 1);
        Bootstrapper::ParseCommandLine(input.substr(cut + 1, next == std::string::npos ? next : next - cut - 1), map);
        cut = next;
    }
    for (const auto& [key, value] : map) {
        if (key.compare(0, 2, "--") != 0)
            std::abort();
        Bootstrapper::MatchOption(key);
    }
    // Rebuilt strings parse again without trouble.
    Bootstrapper::ArgumentMap again;
    Bootstrapper::ParseCommandLine(Bootstrapper::GetCommandLineArguments(map, false), again);
    std::string lines = Bootstrapper::GetCommandLineArguments(map, true);
    Bootstrapper::FillArgVectorFromControlText(again, lines);
    return 0;
}
