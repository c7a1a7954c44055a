// A stand-in application for the launch tests of the core. It records the
// argument vector the core builds for it (the command line plus any handed
// over arguments), each argument followed by a NUL, to $CVN_RECORD_FILE,
// written under a temporary name and renamed; then it stays alive for
// $CVN_RECORD_SLEEP_MS milliseconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Corvenal/Process.h"

int main()
{
    Corvenal::Process::Arguments args;
    if (const char* file = std::getenv("CVN_RECORD_FILE")) {
        std::string tmp = std::string(file) + ".part";
        if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
            for (int i = 0; i < args.Count(); ++i)
                std::fwrite(args[i], 1, std::strlen(args[i]) + 1, f);
            std::fclose(f);
            std::rename(tmp.c_str(), file);
        }
    }
    if (const char* ms = std::getenv("CVN_RECORD_SLEEP_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
    return 0;
}
