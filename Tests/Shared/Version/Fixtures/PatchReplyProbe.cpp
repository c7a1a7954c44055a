// Asks the patch service at argv[1] once, as the setup program does, and writes
// "<answered> <last download status>" to argv[2]; run as a child so that a test
// can read its peak memory.
#include "Shared/Version/Versioner.h"
#include "Support/PatchComponents.h"

#include <fstream>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    Version::Versioner versioner(0);
    Version::Reply reply;
    bool answered = versioner.Report(argv[1], TestSupport::SetupComponents(), reply);
    std::ofstream(argv[2]) << answered << " " << versioner.GetLastDownloadError() << "\n";
    return 0;
}
