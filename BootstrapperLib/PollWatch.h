// The bounds on the agent's and the client's update polls. An answer that
// cannot be used (it does not parse, has the wrong shape, an unknown state
// or an error status, or its progress goes backwards) counts toward the
// broken bound; good answers that bring no new state and no new progress
// count toward the still bound. A poll that moves, however slowly, is never
// cut. Times are nanoseconds on the caller's clock.
#pragma once

#include <cstdint>
#include <map>

namespace Bootstrapper {

struct PollBounds {
    uint64_t brokenNs = 30000000000ull; // broken answers in a row for this long
    int brokenAnswers = 100;            // or this many of them
    uint64_t stillNs = 300000000000ull; // no new state and no new progress for this long

    // The defaults above, each of which may be shortened (never lengthened)
    // for tests by CVN_POLL_BROKEN_SECONDS, CVN_POLL_BROKEN_ANSWERS and
    // CVN_POLL_STILL_SECONDS.
    static PollBounds FromEnvironment();
};

class PollWatch {
public:
    enum Verdict {
        k_use,    // a good answer: the poll's own rules apply
        k_skip,   // a broken answer within the bound: ignore it
        k_broken, // the broken bound is reached
        k_still,  // the still bound is reached
    };

    PollWatch(const PollBounds& bounds, uint64_t now);

    // An answer that came but cannot be used.
    Verdict Broken(uint64_t now);
    // An answer of the right shape with a known state; one whose progress is
    // below the last in the same state counts as broken.
    Verdict Good(int state, double progress, uint64_t now);
    // No answer at all (the agent is away): only the still bound applies.
    Verdict Lost(uint64_t now);

    int BrokenInARow() const { return m_brokenInARow; }
    // Seconds since the first broken answer of the current run of them, or
    // since the last new state or progress.
    double BrokenSeconds(uint64_t now) const;
    double StillSeconds(uint64_t now) const;

private:
    Verdict Still(uint64_t now) const;

    PollBounds m_bounds;
    uint64_t m_lastMove;
    uint64_t m_brokenSince = 0;
    int m_brokenInARow = 0;
    bool m_haveLast = false;
    int m_lastState = 0;
    double m_lastProgress = 0;
    std::map<int, double> m_best; // the highest progress seen in each state
};

} // namespace Bootstrapper
