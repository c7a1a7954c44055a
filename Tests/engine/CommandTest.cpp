/*
 * Checks how the results of agent commands start out, who owns them and how they are read back,
 * with no agent running. CreateCommandResult builds a result from a command and places it in a
 * Message, which owns it and deletes what it held before. Reading goes through message_cast, which
 * throws an EngineException for an empty message, for a result of another class and for a command
 * flagged as failed. The global g_alive counts live test results; the ownership test needs it to
 * be zero at its start.
 */
#include "engine/Message.h"

#include <gtest/gtest.h>

using namespace Kestrel;

namespace {

TEST(Results, InitialValues)
{
    Command c(Command::GetOptions, "client");
    GetOptionsResult options(c);
    EXPECT_TRUE(options.IsP2PEnabled());
    EXPECT_FALSE(options.IgnoreSpeedTest());
    EXPECT_TRUE(options.BackFillWhilePlaying());
    EXPECT_TRUE(options.BackFillAfterQuitting());

    UpdateProgressResult update(c);
    EXPECT_EQ(update.GetState(), 0);
    EXPECT_EQ(update.GetProgress(), 0.0);
    EXPECT_FALSE(update.HasError());
    EXPECT_FALSE(update.IsDone());
    EXPECT_EQ(update.GetErrorCode(), 0);
    EXPECT_TRUE(update.GetText().empty());
    EXPECT_FALSE(update.HasSystemRequirements());

    InstallResult install(c);
    EXPECT_FALSE(install.IsValid());
    EXPECT_EQ(install.GetRequiredSpace(), 0);
    EXPECT_EQ(install.GetErrorCode(), 0);

    KestrelUpdateProgressResult agent(c);
    EXPECT_EQ(agent.GetState(), KestrelUpdateProgressResult::StateUnknown);
    EXPECT_EQ(agent.GetCommand().GetUid(), "client");

    Command empty;
    EXPECT_EQ(empty.GetType(), Command::None);
    EXPECT_TRUE(empty.GetParams().empty());
    EXPECT_EQ(empty.GetErrorFlag(), 0u);
}

TEST(Results, SystemRequirementKeepsFirstValue)
{
    // The braces matter: with round brackets this line would declare a function and not an object.
    UpdateProgressResult r{Command()};
    r.AddSystemRequirement("os", "10.6");
    r.AddSystemRequirement("os", "10.9");
    EXPECT_TRUE(r.HasSystemRequirements());
    EXPECT_EQ(r.GetSystemRequirements().at("os"), "10.6");
}

// Counts live instances, so ownership is visible.
int g_alive = 0;
// Results are deleted through a CommandResult pointer. The override makes the compiler insist on a
// virtual destructor in the base, without which the count would go wrong.
struct Counted : CommandResult {
    explicit Counted(const Command& c) : CommandResult(c) { ++g_alive; }
    ~Counted() override { --g_alive; }
};

TEST(Message, OwnershipMovesAndSwaps)
{
    {
        // The inner block destroys all three messages before the final count.
        Message m;
        Counted* first = CreateCommandResult<Counted>(Command(), m);
        EXPECT_EQ(g_alive, 1);
        EXPECT_EQ(m.Get(), first);
        CreateCommandResult<Counted>(Command(), m); // the first one goes
        EXPECT_EQ(g_alive, 1);

        Message copy(m); // takes over, leaves m empty
        EXPECT_TRUE(m.IsEmpty());
        EXPECT_FALSE(copy.IsEmpty());
        EXPECT_EQ(g_alive, 1);

        Message b;
        // LaunchResult is not counted, so g_alive follows the Counted object alone.
        CommandResult* held = CreateCommandResult<LaunchResult>(Command(), b);
        // Assignment changes its right side as well. As m is empty here, b ends up empty.
        m = b; // exchange
        EXPECT_EQ(m.Get(), held);
        EXPECT_TRUE(b.IsEmpty());
        b = copy;
        EXPECT_TRUE(copy.IsEmpty());
        EXPECT_EQ(g_alive, 1);
    }
    EXPECT_EQ(g_alive, 0);
}

TEST(MessageCast, EmptyMismatchAndErrorResults)
{
    Message empty;
    try {
        message_cast<LaunchResult>(empty);
        FAIL();
    } catch (const EngineException& e) {
        EXPECT_EQ(e.GetExceptionType(), EngineException::MissingData);
        EXPECT_STREQ(e.what(), "");
    }

    Message m;
    CreateCommandResult<GamePresentResult>(Command(Command::GamePresent), m);
    EXPECT_NE(message_cast<GamePresentResult>(m), nullptr);
    // A cast to the base class works for any kind of result held without an error.
    EXPECT_NE(message_cast<CommandResult>(m), nullptr);
    try {
        message_cast<LaunchResult>(m); // another class is never reinterpreted
        FAIL();
    } catch (const EngineException& e) {
        EXPECT_EQ(e.GetExceptionType(), EngineException::MissingData);
    }

    Command flagged(Command::LaunchGame);
    // The low byte of 0x101 is 1, so it marks an error; that of 0x100 further down is 0 and does
    // not. The flag is set before the result is created from the command.
    flagged.SetErrorFlag(0x101);
    CreateCommandResult<ErrorResult>(flagged, m)->SetEngineException(EngineException(4, "no agent"));
    // Reading neither clears the error nor removes the result.
    for (int i = 0; i < 2; ++i) { // thrown on every read
        try {
            message_cast<LaunchResult>(m);
            FAIL();
        } catch (const EngineException& e) {
            EXPECT_EQ(e.GetExceptionType(), 4);
            EXPECT_STREQ(e.what(), "no agent");
        }
    }

    // The flag on a result that is not an ErrorResult.
    CreateCommandResult<LaunchResult>(flagged, m);
    EXPECT_THROW(message_cast<LaunchResult>(m), EngineException);

    // Only the low byte counts.
    Command high(Command::LaunchGame);
    high.SetErrorFlag(0x100);
    CreateCommandResult<LaunchResult>(high, m);
    EXPECT_NE(message_cast<LaunchResult>(m), nullptr);
}

} // namespace
