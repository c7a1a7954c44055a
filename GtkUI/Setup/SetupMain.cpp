// The setup program's entry point. The static initialisers (localization
// table, path resolver, log manager) have run by now; main sets the
// file-creation mask and hands over to the application.
#include <sys/stat.h>

#include "GtkUI/Frontend.h"
#include "GtkUI/Setup/Worker.h"

int main(int argc, char** argv)
{
    // Nothing the program writes may be writable by other users, whatever
    // mask it inherits; the shared folders that other users' runs update are
    // given their 0777 explicitly where they are made.
    umask(022);
    return Bootstrapper::Shell::RunApplication(argc, argv, Bootstrapper::Shell::StartSetupWorker);
}
