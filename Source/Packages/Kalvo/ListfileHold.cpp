// Holds on an archive's listfile names. The listfile layer gathers the names
// when the first hold is taken; until then the names are whatever the record
// already holds.
#include "Corvenal/Kalvo/ArchiveRec.h"

bool ARCHIVEREC::AcquireListfile()
{
    ++listfileHolds;
    return listfileComplete;
}

void ARCHIVEREC::ReleaseListfile()
{
    if (--listfileHolds <= 0) {
        listfileHolds = 0;
        listfileNames.clear();
        listfileComplete = false;
    }
}
