/*
 * Feeds literal JSON answers and HTTP statuses to the engine's parser and readers and checks the
 * typed results that come out. Most reader tests go through ReadWith, which parses the text, runs
 * one reader and casts the message it filled; the launch answer goes straight to ReadLaunchAnswer.
 * The parser reports failures on standard output, so tests that expect them capture it, either to
 * check the wording or to keep it out of the run's output. A result from ReadWith lives in a
 * static message, so it is read before the next call for the same type.
 */
#include "engine/Readers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

using namespace Kestrel;

namespace {

// A failed parse is recorded but does not end the test; the caller then gets j as parseJSON left
// it.
Json Parse(const char* text)
{
    Json j;
    EXPECT_TRUE(parseJSON(text, j)) << text;
    return j;
}

// The command is the same UpdateStatus for "client" whichever reader runs. expect is the value the
// reader itself must return, which is false for a refused status.
template <class T>
T* ReadWith(Reader reader, const char* text, long status, bool expect = true)
{
    // Static, so that the returned pointer outlives the call. Each T has its own message, and the
    // next call with the same T fills it again, after which an older pointer must not be relied
    // on.
    static Message message;
    EXPECT_EQ(reader(Parse(text), Command(Command::UpdateStatus, "client"), message, status), expect) << text;
    return message_cast<T>(message);
}

TEST(ParseJson, FailuresReturnFalse)
{
    // A well-formed array, string or null is refused as well: the top level must be an object. The
    // others break in turn by being empty, cut short, misspelt, followed by extra text, or holding
    // a byte that is not UTF-8.
    for (const char* bad : {"", "[1,2]", "\"text\"", "{", "{\"a\":tru}", "{\"a\":1}x", "{\"a\":\"\xff\"}", "null"}) {
        Json j;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(parseJSON(bad, j)) << bad;
        std::string out = testing::internal::GetCapturedStdout();
        // rfind from position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(out.rfind("Caught json::", 0), 0u) << out;
    }
}

TEST(ParseJson, ReportsLineAndOffsetFromOne)
{
    Json j;
    testing::internal::CaptureStdout();
    // The stray bracket follows two spaces on the third line, so it is the third character there:
    // 3/3 with both counts starting at one.
    EXPECT_FALSE(parseJSON("{\n  \"a\": 1,\n  ]", j));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Line/offset: 3/3"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
}

TEST(ParseJson, OversizedAnswerIsRefused)
{
    // Eight characters of JSON surround the filler, so the text is k_maxJsonAnswer + 8 long. It is
    // otherwise well formed, which leaves its size as the only ground for refusal.
    std::string big = "{\"a\":\"" + std::string(k_maxJsonAnswer, 'x') + "\"}";
    Json j;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(parseJSON(big, j));
    testing::internal::GetCapturedStdout();
}

// Depth limit at the parser, tried on a thread with a worker-sized stack: what
// parses is also copied and dumped (both recurse), what is too deep fails as
// any broken answer does.
TEST(ParseJson, NestingBeyondTheLimitIsAParseError)
{
    // depth counts the outermost object too, so the rows at k_maxJsonDepth and one above it pin
    // the exact boundary. The 100000 rows show that very deep input is refused without exhausting
    // the stack.
    struct {
        size_t depth;
        bool objects; // nested objects, else arrays inside the answer object
        bool parses;
    } const cases[] = {{30, false, true},
                       {30, true, true},
                       {k_maxJsonDepth, false, true},
                       {k_maxJsonDepth + 1, false, false},
                       {100000, false, false},
                       {100000, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.depth << (c.objects ? " objects" : " arrays"));
        std::string text;
        if (c.objects) {
            // The innermost level is an empty object and the others each need one closing brace:
            // depth 3 gives {"a":{"a":{}}}, with two braces appended.
            for (size_t i = 0; i < c.depth; ++i)
                text += i + 1 < c.depth ? "{\"a\":" : "{}";
            text.append(c.depth - 1, '}');
        } else {
            // The object is the first level, so only depth - 1 brackets follow: depth 3 gives
            // {"a":[[]]}.
            text = "{\"a\":" + std::string(c.depth - 1, '[') + std::string(c.depth - 1, ']') + "}";
        }
        bool parsed = false;
        std::string dumped, out;
        std::thread worker([&] {
            Json j;
            testing::internal::CaptureStdout();
            parsed = parseJSON(text, j);
            out = testing::internal::GetCapturedStdout();
            if (parsed) {
                Json copy = j;
                dumped = copy.dump();
            }
        });
        // The worker writes parsed, dumped and out without a lock; they may be read only after
        // this join.
        worker.join();
        EXPECT_EQ(parsed, c.parses) << out;
        if (c.parses) {
            // The input has no spaces and dump adds none by default, so the copy must give back
            // the very same text.
            EXPECT_EQ(dumped, text);
        } else {
            // The first bracket past the limit is named.
            size_t at = c.objects ? 5 * k_maxJsonDepth + 1 : 5 + k_maxJsonDepth;
            // Offsets for a limit of 512: each opened object takes five characters, so the brace
            // of level 513 is at 5 * 512 + 1 = 2561. With arrays the object's five characters are
            // level one, and level 513 is the 512th bracket, at 5 + 512 = 517.
            EXPECT_EQ(out, "Caught json::ParseException: nesting deeper than 512 levels, Line/offset: 1/" +
                               std::to_string(at) + "\n\n");
        }
    }
}

TEST(Truncation, SaturatesInsteadOfOverflowing)
{
    EXPECT_EQ(TruncateToInt32(1.9), 1);
    // Truncation goes toward zero; rounding down would give -2.
    EXPECT_EQ(TruncateToInt32(-1.9), -1);
    // Converting a double that does not fit the integer type is undefined in C++, so such values
    // have to be clamped before the cast.
    EXPECT_EQ(TruncateToInt32(1e12), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(TruncateToInt32(-1e12), std::numeric_limits<int32_t>::min());
    // Not a number has no nearest limit to clamp to and becomes 0.
    EXPECT_EQ(TruncateToInt32(std::nan("")), 0);
    EXPECT_EQ(TruncateToInt64(1.9e9), 1900000000LL);
    EXPECT_EQ(TruncateToInt64(1e300), std::numeric_limits<int64_t>::max());
}

// One answer and what the reader must make of it. progress is the expected fraction, while the
// JSON carries percent: 37 becomes 0.37.
struct UpdateCase {
    const char* json;
    int state;
    double progress;
    bool done;
    bool error;
    int errorCode;
};

TEST(HandleUpdateStatus, Table)
{
    // Done follows from state 1004 even at 37 percent, and from progress 100 even without a state.
    // States 500 and 1250 are errors, and 500 is one without any error code, while 1100 is not. A
    // state of 1e20 is clamped to the largest 32-bit value.
    const UpdateCase cases[] = {
        {R"({"state":1004,"progress":37})", 1004, 0.37, true, false, 0},
        {R"({"progress":100})", 0, 1.0, true, false, 0},
        {R"({"state":1001,"progress":20})", 1001, 0.2, false, false, 0},
        {R"({"state":500})", 500, 0, false, true, 0},
        {R"({"state":1250,"error":5,"error_message":"disk"})", 1250, 0, false, true, 5},
        {R"({"state":1100})", 1100, 0, false, false, 0},
        {R"({"state":"1004","progress":"100"})", 0, 0, false, false, 0}, // mistyped members read as 0
        {R"({"state":1e20})", std::numeric_limits<int32_t>::max(), 0, false, false, 0},
    };
    for (const auto& c : cases) {
        auto* r = ReadWith<UpdateProgressResult>(HandleUpdateStatus, c.json, 200);
        EXPECT_EQ(r->GetState(), c.state) << c.json;
        EXPECT_DOUBLE_EQ(r->GetProgress(), c.progress) << c.json;
        EXPECT_EQ(r->IsDone(), c.done) << c.json;
        EXPECT_EQ(r->HasError(), c.error) << c.json;
        EXPECT_EQ(r->GetErrorCode(), c.errorCode) << c.json;
    }
    // The table has no column for the message text, so the row with "disk" is read once more.
    auto* r = ReadWith<UpdateProgressResult>(HandleUpdateStatus, R"({"state":1250,"error":5,"error_message":"disk"})", 200);
    EXPECT_EQ(r->GetText(), "disk");
    // The command's own error flag is never touched: the result stays readable.
    EXPECT_EQ(r->GetCommand().GetErrorFlag(), 0u);
}

TEST(HandleUpdateStatus, RequirementsThresholdsAndSizes)
{
    auto* r = ReadWith<UpdateProgressResult>(
        HandleUpdateStatus,
        R"({"state":907,"error":907,"system_requirements":{"os":"10.6","ram":2048},"thresholds":[25,50.5],
            "size":6e9,"base_bytes":12,"playable":true})",
        200);
    EXPECT_TRUE(r->HasError());
    EXPECT_EQ(r->GetErrorCode(), 907);
    auto req = r->GetSystemRequirements();
    EXPECT_EQ(req.at("os"), "10.6");
    // A requirement that is not a string keeps its key but gets an empty value.
    EXPECT_EQ(req.at("ram"), "");
    // Thresholds are scaled from percent to fractions just as progress is.
    EXPECT_EQ(r->GetTresholds(), (std::vector<double>{0.25, 0.505}));
    // 6e9 does not fit 32 bits, so the size has to be carried in 64.
    EXPECT_EQ(r->GetSize(), 6000000000LL);
    EXPECT_EQ(r->GetBaseBytes(), 12);
    EXPECT_TRUE(r->IsPlayable());

    // Requirements are read only with error 907.
    r = ReadWith<UpdateProgressResult>(HandleUpdateStatus, R"({"error":906,"system_requirements":{"os":"x"}})", 200);
    EXPECT_FALSE(r->HasSystemRequirements());

    // Called directly because the reader must throw here. Unlike a mistyped state, which reads as
    // 0, a mistyped threshold makes the whole answer fail.
    Message m;
    try {
        HandleUpdateStatus(Parse(R"({"thresholds":[25,"x"]})"), Command(), m, 200);
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_STREQ(e.what(), "Bad cast");
    }
}

TEST(HandleKestrelUpdateStatus, Table)
{
    using S = KestrelUpdateProgressResult;
    // This reader takes progress as a fraction already: 0.5 stays 0.5. State 1100 keeps error code
    // 7 without counting as an error, and its progress of 0.4 is dropped. States 1250 and 42 both
    // map to StateUnknown, but only 1250 sets the error flag.
    const struct {
        const char* json;
        S::State state;
        bool done, error, critical;
        int errorCode;
        double progress;
    } cases[] = {
        {R"({"state":1004,"progress":1.0,"critical_update":true})", S::StateDone, true, false, true, 0, 1.0},
        {R"({"state":1003,"progress":0.5})", S::StateApplying, false, false, false, 0, 0.5},
        {R"({"state":1001,"progress":0.2})", S::StateUpdating, false, false, false, 0, 0.2},
        {R"({"state":1007})", S::StateWaiting, false, false, false, 0, 0},
        {R"({"state":1100,"error":7,"progress":0.4})", S::StateImpeded, false, false, false, 7, 0},
        {R"({"state":1250,"error":3})", S::StateUnknown, false, true, false, 3, 0},
        {R"({"state":42})", S::StateUnknown, false, false, false, 0, 0},
    };
    for (const auto& c : cases) {
        auto* r = ReadWith<S>(HandleKestrelUpdateStatus, c.json, 200);
        EXPECT_EQ(r->GetState(), c.state) << c.json;
        EXPECT_EQ(r->IsDone(), c.done) << c.json;
        EXPECT_EQ(r->HasError(), c.error) << c.json;
        EXPECT_EQ(r->IsCritical(), c.critical) << c.json;
        EXPECT_EQ(r->GetErrorCode(), c.errorCode) << c.json;
        EXPECT_DOUBLE_EQ(r->GetProgress(), c.progress) << c.json;
    }
}

TEST(HandleInstall, Table)
{
    // The members "note", "n" and "other" are extras that must not disturb the reading of their
    // neighbours.
    const char* form = R"({"form":{"GAME_DIR":{"Required_Space":1.9e9,"error":12,"note":"x"},
                          "authentication_key":{"URL":"http://a","Authentication_Key":"k3y","n":1},
                          "other":5}})";
    auto* r = ReadWith<InstallResult>(HandleInstall, form, 202);
    EXPECT_TRUE(r->IsValid());
    EXPECT_EQ(r->GetRequiredSpace(), 1900000000LL);
    EXPECT_EQ(r->GetErrorCode(), 12);
    // The form's error belongs to InstallResult, whose GetErrorCode hides the base class's; the
    // base code stays 0.
    EXPECT_EQ(r->CommandResult::GetErrorCode(), 0);
    EXPECT_EQ(r->GetAuthenticationURL(), "http://a");
    EXPECT_EQ(r->GetAuthenticationKey(), "k3y");

    // The same form under 200 still fills the fields, but the result is not valid as it was under
    // 202.
    r = ReadWith<InstallResult>(HandleInstall, form, 200);
    EXPECT_FALSE(r->IsValid());
    EXPECT_EQ(r->GetRequiredSpace(), 1900000000LL);

    // The reader returns false for these. The static message held 1900000000 from the call before,
    // so reading 0 also shows that nothing of the old result survives.
    for (long status : {400L, 404L, 999L}) {
        r = ReadWith<InstallResult>(HandleInstall, form, status, false);
        EXPECT_EQ(r->GetRequiredSpace(), 0) << status;
    }
    // A form that is an array instead of an object is tolerated; validity comes from the status.
    r = ReadWith<InstallResult>(HandleInstall, R"({"form":[1]})", 202);
    EXPECT_TRUE(r->IsValid());
}

TEST(OtherReaders, Table)
{
    // A fractional version is truncated, not rounded: 7.9 gives 7.
    auto* present = ReadWith<GamePresentResult>(HandleGamePresent, R"({"current_version":7.9,"install_dir":"/x"})", 200);
    EXPECT_TRUE(present->IsPresent());
    EXPECT_EQ(present->GetCurrentVersion(), 7);
    EXPECT_EQ(present->GetLocation(), "/x");
    // Under 404 the body's version is ignored although it is well formed.
    present = ReadWith<GamePresentResult>(HandleGamePresent, R"({"current_version":7})", 404);
    EXPECT_FALSE(present->IsPresent());
    EXPECT_EQ(present->GetCurrentVersion(), 0);

    // Running needs both the 409 status and a conflict address under /gamesession. The next two
    // calls take away one condition each, the second by a path one letter short.
    auto* update = ReadWith<UpdateResult>(HandleUpdate, R"({"error":3,"conflict_uri":"/gamesession/client"})", 409);
    EXPECT_TRUE(update->IsRunning());
    EXPECT_EQ(update->GetErrorCode(), 3);
    update = ReadWith<UpdateResult>(HandleUpdate, R"({"conflict_uri":"/gamesession/client"})", 200);
    EXPECT_FALSE(update->IsRunning());
    update = ReadWith<UpdateResult>(HandleUpdate, R"({"conflict_uri":"/gamesessio"})", 409);
    EXPECT_FALSE(update->IsRunning());

    auto* options = ReadWith<GetOptionsResult>(HandleOptions, R"({"p2penabled":true})", 200);
    EXPECT_TRUE(options->IsP2PEnabled());
    EXPECT_FALSE(options->BackFillWhilePlaying()); // missing reads false here

    EXPECT_TRUE(ReadWith<CheckKestrelUpdateResult>(HandleCheckKestrelUpdate, R"({"update":true})", 200)->HasUpdate());

    auto* agent = ReadWith<AgentStatusResult>(HandleAgentStatus, R"({"authorization":"t","state":1003.7,"progress":0.5})",
                                         200);
    EXPECT_EQ(agent->GetAuthorizationCode(), "t");
    EXPECT_EQ(agent->state, 1003);
    EXPECT_DOUBLE_EQ(agent->progress, 0.5);
    // Without a 200 the token and state keep their empty defaults, even though the body has both.
    agent = ReadWith<AgentStatusResult>(HandleAgentStatus, R"({"authorization":"t","state":1003})", 404);
    EXPECT_EQ(agent->GetAuthorizationCode(), "");
    EXPECT_EQ(agent->state, 0);

    // A token of the wrong type reads as an empty string.
    EXPECT_EQ(ReadWith<AgentPresentResult>(HandleAgentRunning, R"({"authorization":5})", 200)->GetAuthorizationCode(), "");
}

TEST(LaunchAnswer, Table)
{
    // A 409 that names a game session gives error code 409 and no text; any other conflict keeps
    // the body's own error and passes its address on as the text. Unparsable text under 200 counts
    // as not launched, with error code 0.
    const struct {
        const char* text;
        long status;
        bool launched;
        int errorCode;
        const char* conflict;
    } cases[] = {
        {R"({"error":0})", 200, true, 0, ""},
        {R"({"error":0})", 204, true, 0, ""},
        {R"({"conflict_uri":"/gamesession/client/1","error":2})", 409, false, 409, ""},
        {R"({"conflict_uri":"/update/client","error":2})", 409, false, 2, "/update/client"},
        {R"({"error":911})", 503, false, 911, ""},
        {"not json", 200, false, 0, ""},
    };
    for (const auto& c : cases) {
        LaunchResult r{Command(Command::LaunchGame)};
        testing::internal::CaptureStdout();
        // True in every row, even for 503 and text that is no JSON: failure shows in the result,
        // not in the return value.
        EXPECT_TRUE(ReadLaunchAnswer(c.text, r, c.status));
        // Only the "not json" row should make the parser print; the text is discarded.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.IsLaunched(), c.launched) << c.text;
        EXPECT_EQ(r.GetErrorCode(), c.errorCode) << c.text;
        EXPECT_EQ(r.GetText(), c.conflict) << c.text;
    }
}

} // namespace
