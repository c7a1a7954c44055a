/*
 * Feeds PollWatch made-up nanosecond times, so bounds of 30 and 300 seconds are reached without
 * waiting. Each answer goes in through Good, Broken or Lost together with the current time, and
 * the verdict tells the caller to use it, to skip it or to end the poll. A run of broken answers
 * ends the poll by count or by time; answers that bring nothing new end it at the still bound.
 */
#include "BootstrapperLib/PollWatch.h"

#include <gtest/gtest.h>

#include <cstdlib>

using Bootstrapper::PollBounds;
using Bootstrapper::PollWatch;

namespace {

constexpr uint64_t k_s = 1000000000ull;

} // namespace

TEST(PollWatch, BrokenAnswersEndThePollAtEitherBound)
{
    PollBounds bounds; // 30 s or 100 answers in a row
    struct Case {
        const char* name;
        uint64_t apart; // between two answers
        int endsAt;     // the answer that reaches the bound
    };
    // At 10 ms apart the 100th answer comes after one second, so the count decides. At 1 s apart
    // answer 31 is 30 s after answer 1, so the time decides long before the count.
    const Case cases[] = {
        {"fast answers reach the count", k_s / 100, 100},
        {"slow answers reach the time", k_s, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t now = 5 * k_s;
        PollWatch watch(bounds, now);
        EXPECT_EQ(watch.Good(1001, 10, now), PollWatch::k_use);
        int n = 0;
        PollWatch::Verdict v = PollWatch::k_skip;
        // The cap of 1000 ends the loop if the verdict never changes; the check of n then fails.
        while (v == PollWatch::k_skip && n < 1000) {
            now += c.apart;
            v = watch.Broken(now);
            ++n;
        }
        EXPECT_EQ(v, PollWatch::k_broken);
        EXPECT_EQ(n, c.endsAt);
    }

    // One good answer among them starts the count again, and a lost agent
    // neither counts nor clears it.
    uint64_t now = 0;
    PollWatch watch(bounds, now);
    // Each round stops one broken answer short of the bound of 100. The five rounds hold 495 in
    // all, so the test passes only if Good clears the count. Progress rises by one a round, since
    // a fall would itself count as broken.
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 99; ++i) {
            EXPECT_EQ(watch.Broken(++now), PollWatch::k_skip);
            EXPECT_EQ(watch.Lost(++now), PollWatch::k_use);
        }
        EXPECT_EQ(watch.Good(1001, 10.0 + round, ++now), PollWatch::k_use);
    }
    EXPECT_EQ(watch.Broken(++now), PollWatch::k_skip);
}

TEST(PollWatch, ProgressGoingBackwardsCountsAsBroken)
{
    uint64_t now = 0;
    PollWatch watch(PollBounds{}, now);
    EXPECT_EQ(watch.Good(1001, 90, now), PollWatch::k_use);
    int n = 0;
    PollWatch::Verdict v = PollWatch::k_skip;
    // Good is called, but each value (89, 88.9 and so on) lies below the 90 already reached in
    // state 1001, so it is skipped and counted until the 100th ends the poll.
    for (double p = 89; v == PollWatch::k_skip; p -= 0.1, ++n)
        v = watch.Good(1001, p, ++now);
    EXPECT_EQ(v, PollWatch::k_broken);
    EXPECT_EQ(n, 100);
    // A new state may start its progress low.
    PollWatch next(PollBounds{}, now);
    EXPECT_EQ(next.Good(1001, 90, now), PollWatch::k_use);
    EXPECT_EQ(next.Good(1003, 5, now), PollWatch::k_use);
    EXPECT_EQ(next.BrokenInARow(), 0);
}

TEST(PollWatch, AnswersThatNeverMoveEndAtTheStillBound)
{
    struct Step {
        int state;
        double progress;
    };
    struct Case {
        const char* name;
        std::vector<Step> cycle; // answered in turn, one a second
        bool ends;
    };
    // In the first three cases every pair of state and progress has been seen after one turn of
    // the cycle. Going back to an earlier pair is not movement, so the still time keeps running.
    const Case cases[] = {
        {"the same answer", {{1001, 20}}, true},
        {"states going round", {{1001, 20}, {1003, 50}, {1006, 0}}, true},
        {"progress up and down", {{1001, 20}, {1001, 30}}, true},
        {"slow but moving", {{1001, 0}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t now = 0;
        PollWatch watch(PollBounds{}, now);
        PollWatch::Verdict last = PollWatch::k_use;
        int seconds = 0;
        // 2000 seconds is far beyond the still bound of 300, so the moving case has ample time to
        // be cut wrongly.
        for (; seconds < 2000 && last != PollWatch::k_still; ++seconds) {
            Step s = c.cycle[size_t(seconds) % c.cycle.size()];
            // Over 300 seconds this adds only 0.3, yet any rise at all must restart the still
            // time.
            if (!c.ends)
                s.progress = seconds * 0.001; // a thousandth more every second
            now += k_s;
            last = watch.Good(s.state, s.progress, now);
            // Within the bound no answer is cut.
            if (seconds < 299) {
                EXPECT_NE(last, PollWatch::k_still);
            }
        }
        EXPECT_EQ(last == PollWatch::k_still, c.ends);
        if (c.ends) {
            // The last new answer comes within the first cycle. With three states that is at 3 s,
            // so the end is due at 303 s, inside the limit of 304.
            EXPECT_LE(seconds, 301 + int(c.cycle.size())); // from the last new answer
        }
    }

    // An agent away all the while ends there too.
    PollWatch away(PollBounds{}, 0);
    EXPECT_EQ(away.Lost(299 * k_s), PollWatch::k_use);
    // The bound itself already ends the poll: 299 s is still within it, 300 s is not.
    EXPECT_EQ(away.Lost(300 * k_s), PollWatch::k_still);
}

TEST(PollWatch, BoundsMayOnlyBeShortened)
{
    struct Case {
        const char* broken;
        const char* answers;
        const char* still;
        uint64_t brokenNs;
        int brokenAnswers;
        uint64_t stillNs;
    };
    // A smaller positive number replaces the default. One above the default, zero, a negative
    // number, a number with trailing text and an empty value each leave the default of 30 s, 100
    // answers or 300 s.
    const Case cases[] = {
        {"2", "5", "7", 2 * k_s, 5, 7 * k_s},
        {"31", "101", "301", 30 * k_s, 100, 300 * k_s},
        {"0", "-1", "7x", 30 * k_s, 100, 300 * k_s},
        {"", "", "", 30 * k_s, 100, 300 * k_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.broken) + "/" + c.answers + "/" + c.still);
        setenv("CVN_POLL_BROKEN_SECONDS", c.broken, 1);
        setenv("CVN_POLL_BROKEN_ANSWERS", c.answers, 1);
        setenv("CVN_POLL_STILL_SECONDS", c.still, 1);
        PollBounds b = PollBounds::FromEnvironment();
        EXPECT_EQ(b.brokenNs, c.brokenNs);
        EXPECT_EQ(b.brokenAnswers, c.brokenAnswers);
        EXPECT_EQ(b.stillNs, c.stillNs);
    }
    // The environment belongs to the whole process, so values left here would reach later calls of
    // FromEnvironment.
    unsetenv("CVN_POLL_BROKEN_SECONDS");
    unsetenv("CVN_POLL_BROKEN_ANSWERS");
    unsetenv("CVN_POLL_STILL_SECONDS");
}
