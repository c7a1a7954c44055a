/*
 * Runs the Transport calls against real HTTP servers on the loopback address and checks the
 * outputs, the requests as the server saw them and the log entries they leave. Peer serves fixed
 * routes and notes each request before it is routed, while the TransportTest fixture collects the
 * log through a sink. Both records have their own mutex, as the server works on other threads.
 * Calls block until the exchange ends, so a test can look at both right after one returns.
 * MaskSecrets and RaiseCURLException are tested without a network.
 */
#include "engine/AgentLog.h"
#include "engine/Message.h"
#include "engine/Transport.h"

#include "Corvenal/Log.h"
#include "Platform/TempFolder.h"

#include "Source/Packages/URL/NginxServer.h"

#include "LoopbackServer.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

using namespace Kestrel;

namespace {

// A small server on 127.0.0.1 that records what it was sent.
class Peer : public TestSupport::LoopbackServer {
public:
    Peer()
    {
        httplib::Server& server = Routes();
        // Runs ahead of the routes, so requests are noted whichever route they take; Unhandled
        // then lets the matching route answer. The header count tells a missing Authorization
        // header from an empty one, which the value alone cannot.
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_authCount = req.get_header_value_count("Authorization");
            m_auth = req.get_header_value("Authorization");
            m_agent = req.get_header_value("User-Agent");
            m_method = req.method;
            m_body = req.body;
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("{\"error\":404}", "application/json");
        });
        server.Get("/secret", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"version": "1", "authorization": "S3CRET", "form":{"authentication_key":)"
                            R"({"url":"u","Authentication_Key":"K3Y"}}})",
                            "application/json");
        });
        // Ten bytes more than the limit, so the transfer has to be broken off.
        server.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(Transport::k_maxAnswer + 10, 'x'), "text/plain");
        });
        server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.body, "text/plain");
        });
        server.Delete("/thing", [](const httplib::Request&, httplib::Response& res) { res.status = 202; });
        // 30 bytes, one a second.
        server.Get("/drip", [](const httplib::Request&, httplib::Response& res) {
            // The provider outlives this handler and is called repeatedly, so the count lives on
            // the heap, shared by copies of the lambda.
            auto sent = std::make_shared<int>(0);
            res.set_chunked_content_provider("text/plain", [sent](size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                // The count rises before the test: calls 1 to 30 send a byte each, and call 31
                // ends the body.
                if (++*sent > 30) {
                    sink.done();
                    return true;
                }
                // Passing on the result of write lets the stream end early when the client has
                // gone.
                return sink.write("x", 1);
            });
        });
        // Comes last, so that the routes are complete before the server thread starts serving.
        Run();
    }

    std::mutex m_mutex;
    size_t m_authCount = 0;
    std::string m_auth, m_agent, m_method, m_body;
};

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sink holds a pointer to this fixture and may be called from a thread other than the
        // one reading m_log, hence the lock.
        SetLogSink([this](const std::string& entry) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_log.push_back(entry);
        });
    }
    // An empty sink replaces the one that captured this fixture; otherwise a later entry would be
    // written into a destroyed object.
    void TearDown() override { SetLogSink({}); }
    // Returns a copy, so tests can walk the entries without holding the lock.
    std::vector<std::string> LogEntries()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_log;
    }

    std::mutex m_mutex;
    std::vector<std::string> m_log;
};

TEST_F(TransportTest, AuthorizationHeaderOnlyWhenGiven)
{
    Peer peer;
    std::string response;
    CURLcode code;
    long status;
    // The cast gives the list one element type, since nullptr alone has a different one. A null
    // and an empty token both mean that no header is sent.
    for (const char* token : {(const char*)nullptr, "", "tok123"}) {
        // /missing answers 404, which still counts as a completed exchange. The final 0 is the
        // retry budget: one attempt only.
        ASSERT_TRUE(Transport::Get(token, peer.Url("/missing").c_str(), response, code, status, 0));
        std::lock_guard<std::mutex> lock(peer.m_mutex);
        EXPECT_EQ(peer.m_authCount, token && *token ? 1u : 0u);
        if (token && *token) {
            EXPECT_EQ(peer.m_auth, token);
        }
        EXPECT_EQ(peer.m_agent, "kestrel-agent/1.0");
    }
    // The header and its token never reach the log.
    for (const auto& entry : LogEntries()) {
        EXPECT_EQ(entry.find("tok123"), std::string::npos) << entry;
        EXPECT_EQ(entry.find("Authorization"), std::string::npos) << entry;
    }
}

TEST_F(TransportTest, AnyHttpStatusIsACompletedExchange)
{
    Peer peer;
    // The old text must be replaced, not appended to.
    std::string response = "old";
    CURLcode code;
    long status;
    EXPECT_TRUE(Transport::Get("t", peer.Url("/missing").c_str(), response, code, status, 0));
    EXPECT_EQ(code, CURLE_OK);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(response, "{\"error\":404}");

    EXPECT_TRUE(Transport::Delete("t", peer.Url("/thing").c_str(), response, code, status, 0));
    EXPECT_EQ(status, 202);
    EXPECT_EQ(peer.m_method, "DELETE");
    auto log = LogEntries();
    // One entry for each call, in the order of the calls.
    ASSERT_EQ(log.size(), 2u);
    // The time taken varies, so the text before it is compared as a prefix and the text after it
    // is searched for separately.
    EXPECT_EQ(log[0].rfind("GET: " + peer.Url("/missing") + "\nCURL RESULT: 0 HTTP RESULT: 404 Total Time: ", 0), 0u);
    EXPECT_NE(log[0].find("seconds\nRESPONSE: {\"error\":404}\n\n"), std::string::npos);
    EXPECT_EQ(log[1].rfind("DELETE: ", 0), 0u);
}

TEST_F(TransportTest, PostSendsTheTextUpToItsTerminator)
{
    Peer peer;
    // The explicit length keeps the NUL and the two letters after it in the string. Post gets only
    // a pointer, so it stops at the NUL and sends two of the five bytes.
    std::string body("ab\0cd", 5);
    std::string response;
    CURLcode code;
    long status;
    EXPECT_TRUE(Transport::Post("t", peer.Url("/echo").c_str(), body.c_str(), response, code, status, 0));
    EXPECT_EQ(response, "ab");
    EXPECT_EQ(peer.m_method, "POST");
    auto log = LogEntries();
    ASSERT_EQ(log.size(), 1u);
    // A POST entry has the sent form on a line of its own before the response.
    EXPECT_NE(log[0].find("\nFORM DATA: ab\nRESPONSE: ab\n\n"), std::string::npos) << log[0];
}

TEST_F(TransportTest, SecretsAreMaskedInTheLog)
{
    Peer peer;
    std::string response;
    CURLcode code;
    long status;
    ASSERT_TRUE(Transport::Get("", peer.Url("/secret").c_str(), response, code, status, 0));
    EXPECT_NE(response.find("S3CRET"), std::string::npos); // the caller gets the real answer
    auto log = LogEntries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].find("S3CRET"), std::string::npos) << log[0];
    EXPECT_EQ(log[0].find("K3Y"), std::string::npos) << log[0];
    // Only the value is masked; the key and the spacing after the colon stay as the server sent
    // them. This one has a space, the next has none.
    EXPECT_NE(log[0].find(R"("authorization": "****")"), std::string::npos) << log[0];
    // This key sits two objects deep, so masking is not limited to the top level.
    EXPECT_NE(log[0].find(R"("Authentication_Key":"****")"), std::string::npos) << log[0];
}

TEST_F(TransportTest, EntriesReachTheClassLog)
{
    Peer peer;
    std::string response;
    CURLcode code;
    long status;
    ASSERT_TRUE(Transport::Get("hdr-token", peer.Url("/secret").c_str(), response, code, status, 0));
    // Entries may still be buffered; without the flush the file could lack the one looked for
    // below.
    Corvenal::Log::Flush(2);
    char path[1024];
    ASSERT_TRUE(Corvenal::Log::Expand(2, "agentclient.log", path, sizeof path, false));
    std::string text = TestSupport::ReadFile(path);
    // The two positive checks prove that the entry reached the file, so the absence of the secrets
    // below is not just that of an empty log.
    EXPECT_NE(text.find("GET: " + peer.Url("/secret")), std::string::npos);
    EXPECT_NE(text.find(R"("authorization": "****")"), std::string::npos);
    EXPECT_EQ(text.find("S3CRET"), std::string::npos);
    EXPECT_EQ(text.find("hdr-token"), std::string::npos);
}

TEST(MaskSecrets, Cases)
{
    // An empty value is masked like any other.
    EXPECT_EQ(MaskSecrets(R"({"authorization":""})"), R"({"authorization":"****"})");
    // The escaped quote is part of the value; stopping there would leave the b visible.
    EXPECT_EQ(MaskSecrets(R"({"authorization": "a\"b", "x":"y"})"), R"({"authorization": "****", "x":"y"})");
    // With no closing quote everything to the end is masked, and no quote is added.
    EXPECT_EQ(MaskSecrets(R"({"authorization": "unterminated)"), R"({"authorization": "****)");
    // With no colon after the key, or nothing at all as in the next case, there is no value to
    // mask and the text stays as it is.
    EXPECT_EQ(MaskSecrets(R"({"authorization" 5})"), R"({"authorization" 5})");
    EXPECT_EQ(MaskSecrets("\"authorization\""), "\"authorization\"");
}

TEST_F(TransportTest, OversizedAnswerFailsAsTransportError)
{
    Peer peer;
    std::string response = "kept";
    CURLcode code;
    long status;
    EXPECT_FALSE(Transport::Get("", peer.Url("/huge").c_str(), response, code, status, 0));
    // libcurl reports this code when the write callback accepts fewer bytes than it was handed.
    EXPECT_EQ(code, CURLE_WRITE_ERROR);
    // On failure the caller's text is left alone, unlike the 404 case, where the answer replaces
    // it.
    EXPECT_EQ(response, "kept");
}

TEST_F(TransportTest, ClosedPortRetriesWithinTheBudget)
{
    TestSupport::ClosedPort closed;
    std::string url = closed.Url("/agent");
    std::string response;
    CURLcode code;
    long status;
    EXPECT_FALSE(Transport::Get("", url.c_str(), response, code, status, 0));
    EXPECT_EQ(code, CURLE_COULDNT_CONNECT);
    // A budget of 0 allows a single attempt, and a failed attempt is logged too.
    EXPECT_EQ(LogEntries().size(), 1u);

    // Cleared so that the count below covers the second call alone.
    m_log.clear();
    EXPECT_FALSE(Transport::Get("", url.c_str(), response, code, status, 1000));
    size_t attempts = LogEntries().size();
    // Entries stand for attempts. The lower bound catches giving up too early and the upper one
    // retrying without a pause; the gap between them leaves room for timing.
    EXPECT_GE(attempts, 5u);
    EXPECT_LE(attempts, 12u);
}

TEST_F(TransportTest, AnswerThatDripsFailsAsATimeOut)
{
    // Below the low-speed limit for its time (shortened here), the attempt
    // ends as one that got no answer, long before the whole answer came.
    setenv("CVN_AGENT_LOW_SPEED_SECONDS", "2", 1);
    Peer peer;
    std::string response = "kept";
    CURLcode code;
    long status;
    // The whole answer would take about 30 seconds, far longer than the two-second limit set
    // above.
    EXPECT_FALSE(Transport::Get("", peer.Url("/drip").c_str(), response, code, status, 0));
    // The variable belongs to the whole process, so it is removed before other tests run.
    unsetenv("CVN_AGENT_LOW_SPEED_SECONDS");
    EXPECT_EQ(code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(response, "kept");
}

TEST(RaiseCURLException, Table)
{
    // The status matters only together with CURLE_HTTP_RETURNED_ERROR: CURLE_OK with 500 is still
    // an unknown failure.
    const struct {
        CURLcode code;
        long status;
        int type;
        const char* tail;
    } cases[] = {
        {CURLE_HTTP_RETURNED_ERROR, 503, EngineException::HttpError, " - HTTP Error: 503"},
        {CURLE_OPERATION_TIMEDOUT, 0, EngineException::ConnectionTimeout, " - Connection Timeout"},
        {CURLE_COULDNT_CONNECT, 0, EngineException::CouldNotConnect, " - Could not connect"},
        {CURLE_OK, 500, EngineException::UnknownFailure, " - Unknown Failure"},
        {CURLE_WRITE_ERROR, 0, EngineException::UnknownFailure, " - Unknown Failure"},
    };
    for (const auto& c : cases) {
        try {
            Transport::RaiseCURLException(c.code, "http://127.0.0.1:1/x", HTTPGET, c.status);
        } catch (const EngineException& e) {
            EXPECT_EQ(e.GetExceptionType(), c.type);
            // The message is built from the method's name, the URL and a tail chosen by the code.
            EXPECT_EQ(std::string(e.what()), std::string("AgentClient GET Error - URL: http://127.0.0.1:1/x") + c.tail);
        }
    }
    // A long URL is bounded, not overrun.
    std::string longUrl(3000, 'u');
    try {
        Transport::RaiseCURLException(CURLE_COULDNT_CONNECT, longUrl.c_str(), HTTPPOST, 0);
    } catch (const EngineException& e) {
        // The URL alone is 3000 characters, so the message is cut to 1023, which with its
        // terminator makes 1024 bytes.
        EXPECT_EQ(std::strlen(e.what()), 1023u);
    }
}

} // namespace
