/*
 * Judges each poll answer against two bounds, using times the caller passes in. Good() ends a
 * broken run and Broken() extends it, while both, like Lost(), fall back on Still(), which
 * measures from the last real advance. Times must not run backwards: the differences are unsigned
 * and would wrap to huge values.
 */
#include "BootstrapperLib/PollWatch.h"

#include "Platform/Setting.h"

namespace Bootstrapper {

namespace {

constexpr uint64_t k_ns = 1000000000ull;

} // namespace

PollBounds PollBounds::FromEnvironment()
{
    PollBounds b;
    // The setting counts whole seconds: the default goes in as 30, and a result of 5 becomes
    // 5000000000 ns.
    b.brokenNs = uint64_t(Platform::ShortenedSetting("CVN_POLL_BROKEN_SECONDS", long(b.brokenNs / k_ns))) * k_ns;
    b.brokenAnswers = int(Platform::ShortenedSetting("CVN_POLL_BROKEN_ANSWERS", b.brokenAnswers));
    b.stillNs = uint64_t(Platform::ShortenedSetting("CVN_POLL_STILL_SECONDS", long(b.stillNs / k_ns))) * k_ns;
    return b;
}

PollWatch::PollWatch(const PollBounds& bounds, uint64_t now) : m_bounds(bounds), m_lastMove(now) {}

PollWatch::Verdict PollWatch::Broken(uint64_t now)
{
    // The run is timed from its first broken answer, so with the defaults either the 100th answer
    // or one 30 seconds after the first ends it.
    if (m_brokenInARow++ == 0)
        m_brokenSince = now;
    if (m_brokenInARow >= m_bounds.brokenAnswers || now - m_brokenSince >= m_bounds.brokenNs)
        return k_broken;
    Verdict still = Still(now);
    return still == k_use ? k_skip : still;
}

PollWatch::Verdict PollWatch::Good(int state, double progress, uint64_t now)
{
    // m_lastProgress stays put here: after 40, both 30 and 35 are broken, and 40 is good again.
    if (m_haveLast && state == m_lastState && progress < m_lastProgress)
        return Broken(now);
    m_brokenInARow = 0;
    m_haveLast = true;
    m_lastState = state;
    m_lastProgress = progress;
    auto best = m_best.find(state);
    if (best == m_best.end() || progress > best->second) {
        // A new state, or more progress in it than ever before: the poll
        // moves. Coming back to an earlier state and its old progress does not.
        m_best[state] = progress;
        m_lastMove = now;
        return k_use;
    }
    return Still(now);
}

// Leaves the broken run as it is, neither extending nor ending it.
PollWatch::Verdict PollWatch::Lost(uint64_t now) { return Still(now); }

PollWatch::Verdict PollWatch::Still(uint64_t now) const
{
    return now - m_lastMove >= m_bounds.stillNs ? k_still : k_use;
}

double PollWatch::BrokenSeconds(uint64_t now) const
{
    // Without a run, m_brokenSince may still hold an earlier run's start.
    return m_brokenInARow ? double(now - m_brokenSince) / 1e9 : 0;
}

double PollWatch::StillSeconds(uint64_t now) const { return double(now - m_lastMove) / 1e9; }

} // namespace Bootstrapper
