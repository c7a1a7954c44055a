/*
 * Checks how GuiController turns zone progress into one bar value and how it keeps errors and
 * flags that two threads use. Most cases drive a fresh controller from one thread and read back
 * what was stored. The last runs a writer and a polling reader against one controller, with
 * atomics outside it carrying the stop signal and the mismatch count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "BootstrapperLib/UiController.h"

namespace {

TEST(UiController, SetProgressMapsZoneFractionsOntoTheBar)
{
    struct Case {
        int zone;
        float fraction;
        float overall;
        int storedZone;
    };
    // Zone 1 covers 0.05 to 0.25, so its fractions 0 and 1 give exactly those ends. Zone 8 is
    // stored as 7, where fraction 0.5 gives 0.975.
    const Case cases[] = {
        {0, 0.0f, 0.0f, 0},    {0, 0.5f, 0.025f, 0},  {1, 0.0f, 0.05f, 1},  {1, 1.0f, 0.25f, 1},
        {2, 0.5f, 0.275f, 2},  {4, 0.5f, 0.475f, 4},  {6, 0.25f, 0.725f, 6}, {7, 1.0f, 1.0f, 7},
        // No clamping of the fraction: beyond 1 runs past the zone's end.
        {3, 2.0f, 0.40f, 3},   {5, -1.0f, 0.55f, 5},
        // The zone is clamped, so no table entry outside 0..7 is ever read.
        {-3, 0.5f, 0.025f, 0}, {8, 0.5f, 0.975f, 7},  {1000, 1.0f, 1.0f, 7},
    };
    // One controller takes all rows, so the step from 1.0 to 0.40 also shows that progress may
    // move backwards.
    GuiController ui;
    for (const Case& c : cases) {
        ui.set_progress(static_cast<UiController::ProgressZone>(c.zone), c.fraction);
        EXPECT_NEAR(ui.GetProgress(), c.overall, 1e-6) << "zone " << c.zone << " fraction " << c.fraction;
        EXPECT_EQ(ui.get_zone(), c.storedZone) << "zone " << c.zone;
    }
}

TEST(UiController, LabelKeysAndFieldsStartEmpty)
{
    EXPECT_STREQ(UiController::ZoneLabelKey(0), "Checking_Version");
    EXPECT_STREQ(UiController::ZoneLabelKey(1), "Downloading_Setup");
    for (int z = 2; z <= 6; ++z)
        EXPECT_STREQ(UiController::ZoneLabelKey(z), "Updating_Setup");
    EXPECT_STREQ(UiController::ZoneLabelKey(7), "Launching_Client");
    // An unknown zone falls back to the key of zone 0, whereas set_progress clamps 42 to zone 7.
    EXPECT_STREQ(UiController::ZoneLabelKey(42), "Checking_Version");

    GuiController ui;
    EXPECT_EQ(ui.get_zone(), 0);
    EXPECT_EQ(ui.get_state(), 0);
    EXPECT_EQ(ui.GetErrorCode(), 0);
    EXPECT_FALSE(ui.isQuitting());
    EXPECT_FALSE(ui.IsReady());
    EXPECT_FALSE(ui.getElevating());
    EXPECT_EQ(ui.GetRefreshHook(), nullptr);
}

TEST(UiController, LaterErrorReplacesEarlierOne)
{
    GuiController ui;
    ui.addError(7, "first");
    ui.addError(12, "second");
    std::string text;
    EXPECT_EQ(ui.GetError(text), 12);
    EXPECT_EQ(text, "second");
    // A null text is stored as empty, so "second" must not survive beside code 3.
    ui.addError(3, nullptr);
    EXPECT_EQ(ui.GetError(text), 3);
    EXPECT_EQ(text, "");
}

// The worker writes while the window's timer reads; run under the thread
// sanitizer this shows any unguarded field. A reader that sees an error code
// must also see that code's text.
TEST(UiController, WorkerAndWindowShareFieldsWithoutRaces)
{
    GuiController ui;
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::thread worker([&] {
        for (int i = 1; i <= 20000 && !ui.isQuitting(); ++i) {
            ui.set_progress(static_cast<UiController::ProgressZone>(i % 8), static_cast<float>(i % 100) / 100.0f);
            if (i % 50 == 0)
                ui.addError(i, ("error " + std::to_string(i)).c_str());
            ui.setElevating(i % 2 == 0);
        }
        // Readiness comes after the loop, and the window quits only once it sees it, so quitting
        // can't cut the loop short and the last error is 20000.
        ui.readyToExit();
    });
    std::thread window([&] {
        int state = 1;
        while (!stop.load()) {
            ui.SetState(state);
            state = state % 4 + 1;
            float p = ui.GetProgress();
            if (p < 0.0f || p > 1.0f)
                mismatches.fetch_add(1);
            (void)ui.get_zone();
            (void)ui.getElevating();
            std::string text;
            int code = ui.GetError(text);
            if (code != 0 && text != "error " + std::to_string(code))
                mismatches.fetch_add(1);
            // These are two separate calls, so a newer error may land between them; only an empty
            // text counts as a mismatch.
            if (ui.GetErrorCode() != 0 && ui.GetErrorText().empty())
                mismatches.fetch_add(1);
            if (ui.IsReady())
                ui.SetQuitting(true);
        }
    });
    // The window loops until stop is set, so joining it before the store would hang.
    worker.join();
    stop.store(true);
    window.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_TRUE(ui.IsReady());
    EXPECT_EQ(ui.GetErrorCode(), 20000);
}

} // namespace
