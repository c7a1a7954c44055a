/*
 * Sends engine commands as HTTP requests to an agent process on the local machine and turns the
 * replies into messages. Perform picks a verb, a path and a reader from the command type; the
 * helpers above it run the exchange, parse the JSON and hand it to the reader. Token, port check
 * and the facts of the last answer live in one Internal object shared by all methods. The
 * constructor looks for the agent, and StartAgent looks again and replaces the token. Failures
 * leave Perform as an EngineException, while the agent probes and StopAgent catch that type and
 * log it.
 */
#include "engine/AgentClient.h"

#include "engine/AgentLog.h"
#include "engine/Readers.h"
#include "engine/Transport.h"

#include "BootstrapperLib/Agent/StatusCheck.h"
#include "Corvenal/Memory.h"
#include "Corvenal/Process.h"
#include "Corvenal/URL/URL.h"

#include <cstdio>

namespace Kestrel {

namespace {

constexpr unsigned k_requestBudget = 10000;
constexpr unsigned k_probeBudget = 0;

// What one exchange with the agent brought back.
struct Outcome {
    std::string response;
    CURLcode code = CURLE_OK;
    long status = 0;
    // Separate from status: a completed exchange may still carry an error status such as 404, and
    // callers decide what that means.
    bool completed = false;
};

// Verbs are compared as pointers, not as text, so callers must pass the HTTPGET, HTTPPOST and
// HTTPDELETE constants themselves. Whatever is neither GET nor POST goes out as a DELETE. The body
// is used by POST alone. A failed exchange does not raise here; it comes back with completed
// false.
Outcome Exchange(const char* verb, const char* token, const std::string& url, const std::string& body,
                 unsigned budget)
{
    Outcome o;
    if (verb == HTTPGET)
        o.completed = Transport::Get(token, url.c_str(), o.response, o.code, o.status, budget);
    else if (verb == HTTPPOST)
        o.completed = Transport::Post(token, url.c_str(), body.c_str(), o.response, o.code, o.status, budget);
    else
        o.completed = Transport::Delete(token, url.c_str(), o.response, o.code, o.status, budget);
    return o;
}

[[noreturn]] void Raise(const Outcome& o, const std::string& url, const char* verb)
{
    Transport::RaiseCURLException(o.code, url.c_str(), verb, o.status);
}

// An exchange that must complete; any HTTP status is the caller's to judge.
Outcome Require(const char* verb, const char* token, const std::string& url, const std::string& body = {},
                unsigned budget = k_requestBudget)
{
    Outcome o = Exchange(verb, token, url, body, budget);
    if (!o.completed)
        Raise(o, url, verb);
    return o;
}

// Runs a reader, turning JSON failures into the engine's JSON error.
bool Read(Reader reader, const Json& object, const Command& command, Message& message, long status)
{
    // Only these two kinds of JSON failure are translated. Anything else a reader throws passes
    // through unchanged.
    try {
        return reader(object, command, message, status);
    } catch (const JsonError& e) {
        throw EngineException(EngineException::JsonError, e.what());
    } catch (const Json::exception& e) {
        throw EngineException(EngineException::JsonError, e.what());
    }
}

// Returns false when the reply is not parsable JSON, otherwise what the reader returns. The facts
// are cleared first and filled step by step, so they tell how far the exchange got even when this
// ends in an exception.
bool GetStatus(const char* token, const std::string& url, const Command& command, Message& message, Reader reader,
               bool accept404, unsigned budget, AgentClient::AnswerFacts& facts)
{
    facts = {};
    Outcome o = Exchange(HTTPGET, token, url, {}, budget);
    if (!o.completed) {
        // Must be set before Raise, which does not return; a caller that catches the exception can
        // then still tell a timeout from other failures.
        facts.timedOut = o.code == CURLE_OPERATION_TIMEDOUT;
        Raise(o, url, HTTPGET);
    }
    facts.completed = true;
    facts.status = o.status;
    Json object = Json::object();
    // With accept404, a 404 reply is not parsed: the reader gets an empty object together with
    // status 404, and facts.parsed stays false. Without it, a 404 body has to be JSON like any
    // other.
    if (!(accept404 && o.status == 404)) {
        if (!parseJSON(o.response, object))
            return false;
        facts.parsed = true;
        auto state = object.find("state");
        // A missing or non-numeric state is no error here; hasState just stays false and the
        // reader still sees the object.
        if (state != object.end() && state->is_number()) {
            facts.hasState = true;
            facts.state = state->get<double>();
        }
    }
    return Read(reader, object, command, message, o.status);
}

// Like GetStatus, but it records no facts and has no exception for 404. The HTTP status is not
// judged here; it goes to the reader with the parsed object.
bool PostStatus(const char* token, const std::string& url, const std::string& body, const Command& command,
                Message& message, Reader reader)
{
    Outcome o = Require(HTTPPOST, token, url, body);
    Json object;
    if (!parseJSON(o.response, object))
        return false;
    return Read(reader, object, command, message, o.status);
}

// Any completed exchange counts as done, whatever its status. An incomplete one is accepted only
// if its status is 404, since what was to be deleted is then already gone.
template <class T>
bool Delete(const char* token, const std::string& url, const Command& command, Message& message)
{
    T* result = CreateCommandResult<T>(command, message);
    Outcome o = Exchange(HTTPDELETE, token, url, {}, k_requestBudget);
    if (!o.completed && o.status != 404)
        Raise(o, url, HTTPDELETE);
    result->SetDone(true);
    return true;
}

// Meant to be called repeatedly: the DELETE is sent again on each call until the result is done.
// 200, 400 and 404 end the wait. 202 returns true with the result not marked done, so the caller
// has to ask again. Any other status raises, including the initial 0 of an exchange that got no
// reply.
template <class T>
bool CheckCancelStatus(const char* token, const std::string& url, const Command& command, Message& message)
{
    T* result = CreateCommandResult<T>(command, message);
    Outcome o = Exchange(HTTPDELETE, token, url, {}, k_requestBudget);
    switch (o.status) {
    case 200:
    case 400:
    case 404:
        result->SetDone(true);
        return true;
    case 202:
        return true;
    default:
        Raise(o, url, HTTPDELETE);
    }
}

// A POST whose answer is not read.
template <class T>
bool PostUnread(const char* token, const std::string& url, const std::string& body, const Command& command,
                Message& message)
{
    CreateCommandResult<T>(command, message);
    Require(HTTPPOST, token, url, body);
    return true;
}

// Text that is not UTF-8 is written with replacement characters rather than failing.
std::string Dump(const Json& body) { return body.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Built through Json rather than by joining strings, so quotes or backslashes in the uid are
// escaped.
std::string UidBody(const std::string& uid)
{
    Json body = Json::object();
    body["uid"] = uid;
    return Dump(body);
}

} // namespace

struct AgentClient::Internal {
    Corvenal::string token;
    AnswerFacts last;
    std::unique_ptr<Agent::AsyncStatusCheck> check;

    // Called anew for each request, so the listener check is repeated every time and a port found
    // by a later StartAgent is picked up. The result ends in a slash; callers append paths such as
    // "install/" without a leading one.
    std::string Base() const
    {
        // Nothing goes to a port on which another user's process listens.
        if (!Agent::AsyncStatusCheck::ListenerTrusted(check->GetDetails().port))
            throw EngineException(EngineException::CouldNotConnect, "The agent's port belongs to another user");
        char url[1024];
        std::snprintf(url, sizeof url, "http://127.0.0.1:%d/", check->GetDetails().port);
        return url;
    }
    void TakeToken(const std::string& value)
    {
        // An answer without a code leaves the held token in place instead of erasing it.
        if (!value.empty())
            token.assign(value.c_str());
    }
};

AgentClient::AgentClient(const char* processPath, const char* locale) : m_internal(std::make_unique<Internal>())
{
    // libcurl's global set-up is process-wide and done once; it is never undone here.
    Corvenal::URL::GlobalInit();
    // The result of this first search is not kept and no token is taken from it; the token stays
    // empty until StartAgent or a probe supplies one.
    m_internal->check = std::make_unique<Agent::AsyncStatusCheck>("Setup", processPath, locale);
    m_internal->check->PerformBlocking();
}

// Defined here because Internal is incomplete in the header, and unique_ptr needs the full type to
// destroy it.
AgentClient::~AgentClient() = default;

// Refers to the stored facts, which the next probe or Perform overwrites, so copy them to keep
// them. After a Perform that sends a POST or DELETE they hold only defaults.
const AgentClient::AnswerFacts& AgentClient::LastAnswer() const { return m_internal->last; }

int AgentClient::GetPort() const { return m_internal->check->GetDetails().port; }
std::string AgentClient::GetToken() const { return m_internal->token.c_str(); }

bool AgentClient::StartAgent()
{
    bool found = m_internal->check->PerformBlocking();
    // The agent found may be another process than the one that gave the
    // token held; only the token of its own answer may go to it.
    m_internal->token.assign(found ? m_internal->check->GetDetails().authorization : "");
    return found;
}

bool AgentClient::AgentRunning()
{
    Command command(Command::AgentStatus);
    Message message;
    try {
        bool ok = GetStatus(m_internal->token.c_str(), m_internal->Base() + "agent", command, message,
                            HandleAgentRunning, false, k_probeBudget, m_internal->last);
        // The message is read only after a true return, when the reader has accepted the answer.
        if (ok)
            m_internal->TakeToken(message_cast<AgentPresentResult>(message)->GetAuthorizationCode());
        return ok;
    } catch (const EngineException& e) {
        LogPrintf("AgentRunning Engine Exception: %s\n\n", e.what());
        return false;
    }
}

// On failure progress keeps its old value and state gets a code in HTTP style. 404 stands for an
// unreachable agent or an answer that was not accepted; 400 for other engine errors, such as a
// JSON error from the reader.
void AgentClient::AgentUpdateStatus(double& progress, int& state, int&)
{
    Command command(Command::AgentStatus);
    Message message;
    try {
        if (GetStatus(m_internal->token.c_str(), m_internal->Base() + "agent", command, message, HandleAgentStatus,
                      false, k_probeBudget, m_internal->last)) {
            auto* result = message_cast<AgentStatusResult>(message);
            m_internal->TakeToken(result->GetAuthorizationCode());
            state = result->state;
            progress = result->progress;
        } else {
            state = 404;
        }
    } catch (const EngineException& e) {
        LogPrintf("AgentUpdateStatus Engine Exception: %s\n\n", e.what());
        int type = e.GetExceptionType();
        // The refusal in Base() is thrown as CouldNotConnect, so a port held by another user also
        // reports 404.
        state = type == EngineException::ConnectionTimeout || type == EngineException::CouldNotConnect ? 404 : 400;
    }
}

void AgentClient::StopAgent()
{
    // Besides skipping the request when no agent answers, this probe may take a newer token, which
    // the DELETE below then sends.
    if (!AgentRunning())
        return;
    Outcome o;
    try {
        o = Exchange(HTTPDELETE, m_internal->token.c_str(), m_internal->Base() + "agent", {}, k_requestBudget);
    } catch (const EngineException& e) {
        LogPrintf("**************************************************\nStop Agent Engine Exception: %s\nCURL Result: "
                  "%d   HTTP Result: %d\n\n",
                  e.what(), int(o.code), int(o.status));
    }
}

bool AgentClient::Perform(const Command& command, Message& message)
{
    // Cleared before Base() can throw, so facts from an earlier command are not mistaken for this
    // one's.
    m_internal->last = {};
    // Points into the stored token, so nothing below may change that token before the request is
    // finished.
    const char* token = m_internal->token.c_str();
    const std::string base = m_internal->Base();
    const std::string& uid = command.GetUid();
    switch (command.GetType()) {
    case Command::InstallGame:
    case Command::InstallGameAgain:
        if (!command.HasParam("install_data"))
            throw EngineException(EngineException::MissingData, "Missing Install Data");
        return PostStatus(token, base + "install", command.GetParam("install_data"), command, message, HandleInstall);
    case Command::InstallStatus:
        return GetStatus(token, base + "install/" + uid, command, message, HandleUpdateStatus, false,
                         k_requestBudget, m_internal->last);
    case Command::UpdateStatus:
        return GetStatus(token, base + "update/" + uid, command, message, HandleUpdateStatus, false,
                         k_requestBudget, m_internal->last);
    case Command::CancelInstallStatus:
        return CheckCancelStatus<CancelInstallProgressResult>(token, base + "install/" + uid, command, message);
    case Command::CancelUpdateStatus:
        return CheckCancelStatus<CancelUpdateProgressResult>(token, base + "update/" + uid, command, message);
    case Command::GamePresent:
        // The one command here that accepts 404: HandleGamePresent receives it with an empty
        // object.
        return GetStatus(token, base + "game/" + uid, command, message, HandleGamePresent, true,
                         k_requestBudget, m_internal->last);
    case Command::RemoveGame:
        return Delete<RemoveResult>(token, base + "game/" + uid, command, message);
    case Command::UpdateGame: {
        Json body = Json::object();
        body["monitor_pid"] = Corvenal::Process::GetCurrentProcessID();
        body["uid"] = uid;
        return PostStatus(token, base + "update", Dump(body), command, message, HandleUpdate);
    }
    case Command::LaunchGame: {
        LaunchResult* result = CreateCommandResult<LaunchResult>(command, message);
        // Prepared post data replaces the whole body, so the uid is then not added.
        std::string body = command.HasParam("postdata") ? command.GetParam("postdata") : UidBody(uid);
        Outcome o = Require(HTTPPOST, token, base + "gamesession", body);
        // The raw text is passed on, so parsing this answer is left to ReadLaunchAnswer.
        return ReadLaunchAnswer(o.response, *result, o.status);
    }
    case Command::ResolveUpdateConflict:
    case Command::ResolveLaunchConflict:
        // The agent's path is appended as given, a leading '/' included.
        return Delete<CancelResult>(token, base + command.GetParam("conflictUri"), command, message);
    case Command::QuitGame: {
        QuitResult* result = CreateCommandResult<QuitResult>(command, message);
        // Any HTTP status counts as done, but an exchange that does not complete raises, even with
        // status 404, unlike in Delete.
        Require(HTTPDELETE, token, base + "gamesession/" + uid);
        result->SetDone(true);
        return true;
    }
    case Command::CancelInstall:
        return Delete<CancelResult>(token, base + "install/" + uid, command, message);
    case Command::CancelUpdate:
        return Delete<CancelResult>(token, base + "update/" + uid, command, message);
    case Command::GetOptions:
        return GetStatus(token, base + "options", command, message, HandleOptions, false,
                         k_requestBudget, m_internal->last);
    case Command::SetDownloadOptions: {
        Json body = Json::object();
        for (const auto& [key, value] : command.GetParams())
            body[key] = value == "true";
        return PostUnread<SetOptionsResult>(token, base + "options", Dump(body), command, message);
    }
    case Command::CheckKestrelUpdate:
        return PostUnread<UpdateResult>(token, base + "update", UidBody(uid), command, message);
    case Command::KestrelUpdateStatus:
        return GetStatus(token, base + "update/" + uid, command, message, HandleKestrelUpdateStatus, false,
                         k_requestBudget, m_internal->last);
    default:
        // Reached also for Command::AgentStatus, which the two probe methods handle themselves.
        // The message is left untouched.
        return false;
    }
}

} // namespace Kestrel
