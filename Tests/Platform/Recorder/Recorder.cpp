// A stand-in application for launch tests. It records its argument vector
// (each argument followed by a NUL) to $CVN_RECORD_FILE, written under a
// temporary name and renamed so that a reader never sees half a record, then
// stays alive for $CVN_RECORD_SLEEP_MS milliseconds.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <chrono>

int main(int argc, char** argv)
{
    const char* file = std::getenv("CVN_RECORD_FILE");
    if (file && *file) {
        std::string tmp = std::string(file) + ".part";
        if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
            for (int i = 0; i < argc; ++i)
                std::fwrite(argv[i], 1, std::char_traits<char>::length(argv[i]) + 1, f);
            std::fclose(f);
            std::rename(tmp.c_str(), file);
        }
    }
    if (const char* ms = std::getenv("CVN_RECORD_SLEEP_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
    return 0;
}
