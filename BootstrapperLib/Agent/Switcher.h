// Finds, beside an application bundle, the numbered sibling folder
// ("Name.N", any case) with the highest number that holds "Name.app".
#pragma once

#include <memory>
#include <string>

class Switcher {
public:
    Switcher();
    ~Switcher();
    Switcher(const Switcher&) = delete;
    Switcher& operator=(const Switcher&) = delete;

    // Scans the folder holding path; a null path does nothing.
    void FindBestOption(const char* path);
    bool IsValid() const;
    int GetVersion() const;       // -1 when nothing was found
    const char* GetPath() const;  // the best application, empty when none

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
