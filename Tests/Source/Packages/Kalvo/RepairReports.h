// Records what repair on demand reports through its callbacks, for tests.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "Corvenal/Kalvo/Repair.h"

namespace RepairReports {

// One callback as a row: what is "start", "success" or "fail " followed by the reason. The
// defaulted equality compares all four fields, so tests can match a whole sequence at once.
struct Reported {
    std::string what, key;
    long long offset;
    unsigned length;
    bool operator==(Reported const&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, Reported const& r)
{
    return out << r.what << " " << r.key << " " << r.offset << " " << r.length;
}

// The callbacks capture nothing and reach the record through this function's static vector, so
// rows pile up until it is cleared.
inline std::vector<Reported>& All()
{
    static std::vector<Reported> s_reports;
    return s_reports;
}

// Clears the record and installs callbacks that fill it.
inline void Record()
{
    All().clear();
    Corvenal::Repair::SetRepairReportCallbacks(
        [](char const* key, long long offset, unsigned length) { All().push_back({"start", key, offset, length}); },
        [](char const* key, long long offset, unsigned length, char const* reason) {
            All().push_back({std::string("fail ") + reason, key, offset, length});
        },
        [](char const* key, long long offset, unsigned length) { All().push_back({"success", key, offset, length}); });
}

// Only the callbacks are removed; the rows stay readable until the next Record().
inline void Stop()
{
    Corvenal::Repair::SetRepairReportCallbacks(nullptr, nullptr, nullptr);
}

} // namespace RepairReports
