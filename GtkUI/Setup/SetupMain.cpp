// The setup program's entry point. The static initialisers (localization
// table, path resolver, log manager) have run by now; main sets the
// file-creation mask and hands over to the application.
#include <sys/stat.h>

#include "GtkUI/Frontend.h"
#include "GtkUI/Setup/Worker.h"

int main(int argc, char** argv)
{
    // Everything this program writes lies in the shared folder, which every
    // user of the machine reads and updates: folders are made 0777 and the
    // extracted programs take their execute bits from the mask alone.
    umask(0);
    return Bootstrapper::Shell::RunApplication(argc, argv, Bootstrapper::Shell::StartSetupWorker);
}
