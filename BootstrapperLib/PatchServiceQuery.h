// The setup program's question to the patch service: the newest build of
// itself and the address of the streaming manifest that brings it.
#pragma once

#include "Corvenal/Memory.h"
#include "Shared/ZunConfig/ZunConfig.h"

#include <string>

namespace Bootstrapper {

class Versioner {
public:
    // The address comes from the path resolver.
    Versioner();
    explicit Versioner(const Corvenal::string& patchServiceURL);

    bool query();
    int GetLastDownloadError() const { return m_config.GetLastDownloadError(); }
    // Statuses 2, 7, 8 and 1.
    bool connectionErrorOccurred() const;
    // Statuses 3, 6 and 10.
    bool serverErrorOccurred() const;
    bool errorOccurred() const { return connectionErrorOccurred() || serverErrorOccurred(); }

    // Throws BadConnectionException or ServerErrorException; any other
    // outcome is an answer (an empty address and build 0 when the setup
    // program has no record).
    void GetRemoteVersion(std::string& downloadAddress, int& latestBuild);

private:
    Corvenal::string m_url;
    Zun::ZunConfig m_config;
};

} // namespace Bootstrapper
