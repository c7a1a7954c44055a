// The control file beside the bundle as the setup program reads it at start:
// read from disk (byte-order mark, NUL, size), parsed into options and applied
// to the launch manager and the path resolver.
#include "BootstrapperLib/LaunchManager.h"
#include "BootstrapperLib/Locator.h"
#include "FuzzTemp.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string bundle = FuzzTemp::Path("Hollow Setup.app");
    FuzzTemp::Write(FuzzTemp::Path("Hollow Setup.DEBUG"), data, size);
    Bootstrapper::gLocator = Bootstrapper::Locator(bundle.c_str());

    Bootstrapper::LaunchManager manager;
    const char* argv[] = {"setup"};
    manager.processCommandLineArgs(1, argv);

    // The file's text ends at its first NUL and loses a leading mark.
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(std::min(text.size(), text.find('\0')));
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);
    Bootstrapper::ArgumentMap expected;
    Bootstrapper::FillArgVectorFromControlText(expected, text);
    if (manager.GetArguments() != expected)
        __builtin_trap();

    for (const auto& [key, value] : manager.GetArguments()) {
        // One option per line, trimmed, cut at its first "=".
        if (key.compare(0, 2, "--") != 0 || key.find_first_of("=\n") != std::string::npos ||
            value.find('\n') != std::string::npos)
            __builtin_trap();
        const char* ws = Bootstrapper::whiteSpaces;
        if (!value.empty() && (std::strchr(ws, value.front()) || std::strchr(ws, value.back())))
            __builtin_trap();
        if (key.size() > 2 && std::strchr(ws, key.back()))
            __builtin_trap();
    }
    return 0;
}
