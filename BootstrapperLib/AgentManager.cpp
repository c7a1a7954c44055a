/*
 * Drives the agent through the setup steps: start it, let it update itself, register the client,
 * update the client and launch it. The requests go through Client(), which prefers a replacement
 * set from outside over the shared default. Both update methods poll in a loop, where PollWatch
 * judges the answers and GiveUp turns its final verdicts into exceptions. Failures travel as
 * pointers to heap exceptions, so whoever stops one must delete it. With administrator rights,
 * foreign files are removed from the program folders before registration and launch, and the
 * agent's executable is checked against the setup archive before it starts.
 */
#include "BootstrapperLib/AgentManager.h"

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "BootstrapperLib/Agent/StatusCheck.h"
#include "BootstrapperLib/BootstrapperException.h"
#include "BootstrapperLib/Extractor.h"
#include "BootstrapperLib/SafeFiles.h"
#include "BootstrapperLib/Locator.h"
#include "BootstrapperLib/PollWatch.h"
#include "BootstrapperLib/UiController.h"
#include "BootstrapperLib/UpdateHandler.h"
#include "BootstrapperLib/UtilManager.h"
#include "engine/AgentClient.h"
#include "Platform/Bundle.h"
#include "Platform/Launch.h"
#include "Platform/PathText.h"
#include "Platform/SoundFile.h"

namespace Bootstrapper {

namespace {

using Kestrel::Command;

constexpr char k_uid[] = "client";
constexpr uint64_t k_agentRestartAfter = 2000000000ull; // 2 s without a progress state
constexpr uint64_t k_impededLimit = 15000000000ull;     // 15 s impeded
constexpr unsigned k_pollPause = 100;

// Guards the three replacements below. They are copied out under the lock and called after it is
// released, so a replacement may itself call a setter without a deadlock.
std::mutex s_seamLock;
Kestrel::AgentClient* s_client = nullptr;
std::function<uint64_t()> s_clock;
std::function<void(unsigned)> s_sleep;

// Nanoseconds from a steady clock, unaffected by changes to the system time. The origin is
// arbitrary, so only differences between two readings mean anything.
uint64_t Now()
{
    std::function<uint64_t()> clock;
    {
        std::lock_guard<std::mutex> lock(s_seamLock);
        clock = s_clock;
    }
    if (clock)
        return clock();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void Pause(unsigned ms)
{
    std::function<void(unsigned)> sleep;
    {
        std::lock_guard<std::mutex> lock(s_seamLock);
        sleep = s_sleep;
    }
    if (sleep)
        sleep(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool InImpededRange(int state) { return state >= 1100 && state <= 1199; }

// The subtraction is unsigned, so from must not be later than to. From 1000000000 to 3500000000
// gives 2.5.
double Seconds(uint64_t from, uint64_t to) { return static_cast<double>(to - from) / 1e9; }

bool Success(long status) { return status >= 200 && status <= 299; }

// The agent's own states that its update poll knows (400 and 404 as the
// probe itself reports them); 1210 to 1299 are errors it does not know.
bool KnownAgentState(double state) { return state == 400 || state == 404 || (state >= 1000 && state <= 1209); }

// The states of the client's update (1200 to 1299 are its errors).
bool KnownClientState(double state) { return state >= 1000 && state < 1300; }

// An answer that came whole but cannot be used.
bool UnusableAnswer(const Kestrel::AgentClient::AnswerFacts& facts, bool (*known)(double))
{
    // The order matters: the state is looked at last, once the answer is known to have parsed, to
    // carry a success status and to hold a state at all.
    return !facts.parsed || !Success(facts.status) || !facts.hasState || !known(facts.state);
}

// At a poll's bounds: broken answers end it as a lost agent does, good
// answers that never move as an impediment does.
void GiveUp(PollWatch::Verdict verdict, const PollWatch& watch, const char* what, int error)
{
    // Verdicts other than the two below fall through, and the caller goes on with its round.
    uint64_t now = Now();
    if (verdict == PollWatch::k_broken) {
        gUtilMgr.logFormatReport("%s: %d answers in a row over %.0f secs could not be used. The agent is lost.", what,
                                 watch.BrokenInARow(), watch.BrokenSeconds(now));
        throw new AgentLaunchFailedException();
    }
    if (verdict == PollWatch::k_still) {
        gUtilMgr.logFormatReport("%s made no progress for %.0f secs.", what, watch.StillSeconds(now));
        throw new UpdateImpededException(error);
    }
}

} // namespace

std::string escapeArgumentsForKestrel(const std::string& text)
{
    size_t end = text.find_last_not_of(" \t\\");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

std::string MakeInstallData(const std::string& clientDir)
{
    std::string dir = clientDir;
    for (char& c : dir)
        if (c == '\\')
            c = '/';
    // The ordered type keeps uid ahead of install_dir in the output.
    nlohmann::ordered_json data;
    data["uid"] = k_uid;
    data["install_dir"] = dir;
    // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
    // default handler would throw on such a folder name.
    return data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Answers an open descriptor of the verified executable, which the caller must close, or -1 for a
// refusal. The launch uses this descriptor and not the path, so what was checked is what runs.
int OpenVerifiedAgentForElevatedLaunch(const std::string& agentAppPath)
{
    std::string agentDir = Platform::StripTrailingSlashes(gLocator.GetAgentDir().c_str());
    std::string app = Platform::StripTrailingSlashes(agentAppPath);
    // The slash is part of the comparison, so with the agent in "/x/Agent" a bundle in "/x/Agent2"
    // is refused, and so is the agent folder itself.
    if (agentDir.empty() || app.size() <= agentDir.size() + 1 || app.compare(0, agentDir.size() + 1, agentDir + "/") != 0) {
        gUtilMgr.logFormatReport("Refusing to start %s with administrator rights: it is not the extracted agent.",
                                 app.c_str());
        return -1;
    }
    // The archive check is given names with backslashes, starting at "Agent": "/x/Agent/Agent.app"
    // becomes "Agent\Agent.app".
    std::string subPath = "Agent\\" + app.substr(agentDir.size() + 1);
    for (char& c : subPath)
        if (c == '/')
            c = '\\';
    // The program that will run is opened first, without links on the way,
    // and is the very file checked and started: no one else may be able to
    // change it afterwards.
    std::string exe = Platform::Bundle(app).ExecutablePath();
    // An executable path that does not lie inside the bundle leaves rel empty. No file is opened
    // then, and the launch is refused further down.
    std::string rel = exe.size() > app.size() + 1 && exe.compare(0, app.size() + 1, app + "/") == 0
                          ? exe.substr(app.size() + 1)
                          : std::string();
    int fd = rel.empty() ? -1 : SafeFiles::OpenFile(app, rel);
    bool sound = Platform::NoOtherUserCouldWrite(fd);
    std::string name = rel;
    for (char& c : name)
        if (c == '/')
            c = '\\';
    bool verified = false;
    try {
        // The reference is an archive no other user could have written, or a signed one.
        Extractor extractor(UpdateHandler::GetTrustedSetupArchive(), nullptr);
        extractor.m_targetFolder = app;
        // Ownership is tested first, before the archive is read. The file count must be above zero
        // because a sub path that matches no entry would otherwise have nothing to fail on. The
        // last test ties the open descriptor itself to its archive entry.
        verified = sound && extractor.VerifyArchiveSubPath(subPath.c_str()) && extractor.VerifiedFileCount() > 0 &&
                   extractor.VerifyOpenFile(name.c_str(), fd);
    } catch (BootstrapperException* e) {
        // An archive that cannot be found or read leaves verified false, so trouble with the
        // reference means a refusal.
        delete e;
    }
    if (!verified) {
        gUtilMgr.logFormatReport("Refusing to start %s with administrator rights: it does not match the setup archive.",
                                 app.c_str());
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// The same check for callers that need just the answer; the descriptor is closed here, so it gives
// no hold on the file for a later start.
bool VerifyAgentForElevatedLaunch(const std::string& agentAppPath)
{
    int fd = OpenVerifiedAgentForElevatedLaunch(agentAppPath);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Both hooks are static in AsyncStatusCheck, so calling this again merely sets the same functions
// once more.
void InstallAgentLaunchVerifier()
{
    Agent::AsyncStatusCheck::SetElevatedLaunchVerifier(OpenVerifiedAgentForElevatedLaunch);
    Agent::AsyncStatusCheck::SetNotice([](const std::string& text) { gUtilMgr.logReport(text.c_str()); });
}

namespace {

void RemoveForeignEntries()
{
    if (!Platform::HasAdministratorRights())
        return;
    // What the agent may run as root from the client and agent folders is
    // only root's or ours: anything another user put there goes first, taken
    // away without following a link.
    for (const std::string& folder : {std::string(gLocator.GetClientDir().c_str()),
                                      std::string(gLocator.GetAgentDir().c_str())}) {
        // A folder that is not set or cannot be opened is passed over, so the other one is still
        // handled.
        int fd = folder.empty() ? -1 : SafeFiles::OpenPath(folder, false);
        if (fd < 0)
            continue;
        int removed = 0, kept = 0;
        for (const std::string& name : SafeFiles::List(fd)) {
            struct stat st {};
            // The link itself is examined and not its target, so a link made by another user
            // counts as foreign even when it points to a file of root. Entries that have vanished
            // meanwhile are skipped.
            if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid == 0 || st.st_uid == geteuid())
                continue;
            if (SafeFiles::RemoveAt(fd, name.c_str()))
                ++removed;
            else
                ++kept;
        }
        close(fd);
        // Names from the disk stay out of the log: only how many.
        if (removed)
            gUtilMgr.logFormatReport("Removed %d entries of other users from '%s'.", removed, folder.c_str());
        if (kept)
            gUtilMgr.logFormatReport("Could not remove %d entries of other users from '%s'.", kept, folder.c_str());
    }
}

} // namespace

Kestrel::AgentClient& AgentManager::GetAgentClient()
{
    // Built once, on the first call, even when several threads arrive together. It is not deleted,
    // so it stays usable until the process ends. The verifier is installed before the client
    // exists, so no start through this client can come ahead of it.
    static Kestrel::AgentClient* client = [] {
        InstallAgentLaunchVerifier();
        return new Kestrel::AgentClient(gLocator.GetOriginalProcessPath().c_str(), gLocator.GetRegion().c_str());
    }();
    return *client;
}

// The pointer is kept but not owned: it must outlive its use here. Null brings the default client
// back. The verifier is installed here as well, because GetAgentClient may not run while a
// replacement is set.
void AgentManager::SetAgentClient(Kestrel::AgentClient* client)
{
    InstallAgentLaunchVerifier();
    std::lock_guard<std::mutex> lock(s_seamLock);
    s_client = client;
}

void AgentManager::SetClock(std::function<uint64_t()> clock)
{
    std::lock_guard<std::mutex> lock(s_seamLock);
    s_clock = std::move(clock);
}

void AgentManager::SetSleep(std::function<void(unsigned)> sleep)
{
    std::lock_guard<std::mutex> lock(s_seamLock);
    s_sleep = std::move(sleep);
}

// Looked up afresh by the callers, also within the polling loops, so a replacement takes effect at
// the next round.
Kestrel::AgentClient& AgentManager::Client()
{
    {
        std::lock_guard<std::mutex> lock(s_seamLock);
        if (s_client)
            return *s_client;
    }
    return GetAgentClient();
}

bool AgentManager::IsAgentRunning() { return Client().AgentRunning(); }

bool AgentManager::StartAgentNoThrow()
{
    // Exceptions of any type count as a failed start, and the bootstrapper's own are deleted
    // because they end here.
    try {
        return Client().StartAgent();
    } catch (BootstrapperException* e) {
        delete e;
    } catch (...) {
    }
    return false;
}

void AgentManager::StopAgent() { Client().StopAgent(); }

void AgentManager::StartAgent()
{
    gUtilMgr.logReport("Checking if Agent is running. If not, run Agent.");
    Kestrel::AgentClient& client = Client();
    // A start is tried only when the agent does not answer as running, which lets the polling
    // loops call this repeatedly.
    if (!client.AgentRunning() && !client.StartAgent()) {
        gUtilMgr.logReport("Agent not found, or failed to start!");
        throw new AgentLaunchFailedException();
    }
    gUtilMgr.logReport("Agent is running.");
}

// Polls until state 1004 reports the update as done, the user quits or an exception ends it. A
// normal return therefore does not prove that the agent was updated.
void AgentManager::UpdateAgent(UiController* ui)
{
    Progress(ui, UiController::k_zoneUpdateAgent, 0);
    gUtilMgr.logReport("Checking patch for Agent.");
    // The state assumed before the first answer, so a first answer of 1000 counts as no change.
    int previous = 1000;
    double progress = 0;
    uint64_t lastProgressState = Now();
    // Set whenever a state in the impeded range is entered, and so before it is first compared.
    uint64_t impededStart = 0;
    PollWatch watch(PollBounds::FromEnvironment(), lastProgressState);
    for (;;) {
        if (Quitting(ui)) {
            Progress(ui, UiController::k_zoneUpdateAgent, 1);
            return;
        }
        int state = 0;
        int error = 0;
        // Kept so that a skipped round can put the progress back and the display does not follow
        // an answer that was not used.
        double before = progress;
        Kestrel::AgentClient& client = Client();
        client.AgentUpdateStatus(progress, state, error);
        // Describes the request just made, so it has to be read before this client is asked
        // anything else.
        const Kestrel::AgentClient::AnswerFacts facts = client.LastAnswer();
        PollWatch::Verdict verdict;
        // An agent that takes the probe and never answers it whole is there
        // but broken, not away.
        if (!facts.completed && !facts.timedOut)
            verdict = watch.Lost(Now());
        else if (facts.timedOut || UnusableAnswer(facts, KnownAgentState))
            verdict = watch.Broken(Now());
        else
            verdict = watch.Good(state, progress, Now());
        // Comes before the state is acted on, so a poll that has reached its bounds ends here
        // whatever the state says.
        GiveUp(verdict, watch, "Agent update", error);
        if (verdict == PollWatch::k_skip) {
            progress = before;
            // An answer that does not parse reads as an agent that is away.
            if (state == 404 && Now() - lastProgressState > k_agentRestartAfter)
                StartAgent();
        } else if (state == 404 && Now() - lastProgressState > k_agentRestartAfter) {
            // The two seconds run from entering one of the progress states below, not from the
            // last answer: entered at 10.0 s, a 404 at 11.5 s is tolerated and one at 12.1 s
            // starts the agent. A tolerated 404 falls through and becomes the previous state,
            // which suits an agent that is away for a moment while it restarts.
            StartAgent();
        } else if (state == 400) {
            throw new UpdateFailureException(400);
        } else if (state == previous) {
            // The limit covers one unchanged impeded state; a move from 1150 to 1160 starts the 15
            // seconds again.
            if (InImpededRange(state) && Now() - impededStart > k_impededLimit)
                throw new UpdateImpededException(error);
        } else {
            // Testing on a change of state is enough, because the first such answer throws and is
            // never stored as previous.
            if (state >= 1200 && state <= 1209)
                throw new UpdateFailureException(error);
            if (InImpededRange(previous))
                gUtilMgr.logFormatReport("Agent update impediment resolved in %2f secs", Seconds(impededStart, Now()));
            // States 1001, 1003 and 1006 show that the update is moving and renew the time that
            // the 404 handling measures from. Other states leave that time alone.
            switch (state) {
            case 1001:
                gUtilMgr.logReport("Downloading patch for agent update.");
                lastProgressState = Now();
                break;
            case 1003:
                gUtilMgr.logReport("Updating agent.");
                lastProgressState = Now();
                break;
            case 1006:
                gUtilMgr.logReport("Agent is restarting.");
                lastProgressState = Now();
                break;
            case 1004:
                gUtilMgr.logReport("Done updating agent.");
                Progress(ui, UiController::k_zoneUpdateAgent, 1);
                return;
            default:
                if (InImpededRange(state)) {
                    gUtilMgr.logFormatReport("Agent update impeded: %d", error);
                    impededStart = Now();
                }
                break;
            }
            previous = state;
        }
        Progress(ui, UiController::k_zoneUpdateAgent, static_cast<float>(progress));
        Pause(k_pollPause);
    }
}

void AgentManager::InstallClient() { RegisterClient(); }

void AgentManager::RegisterClient()
{
    std::string clientDir = gLocator.GetClientDir().c_str();
    // Done before the agent learns of the folder, since it may run what it finds there.
    RemoveForeignEntries();
    gUtilMgr.logFormatReport("Registering client at '%s' to agent.", clientDir.c_str());
    bool registered = false;
    try {
        Command command(Command::InstallGame, k_uid, {{"install_data", MakeInstallData(clientDir)}});
        Kestrel::Message message;
        // An exception and a plain refusal by the agent both leave registered false, so they end
        // in the same failure below.
        registered = Client().Perform(command, message);
    } catch (BootstrapperException* e) {
        delete e;
        gUtilMgr.logReport("Caught exception registering client.");
    } catch (...) {
        gUtilMgr.logReport("Caught exception registering client.");
    }
    // Thrown outside the try block; inside, the handlers above would swallow it.
    if (!registered)
        throw new ClientInstallFailedException();
}

bool AgentManager::ClientExists() { return VerifyClient(); }

// False also covers the case where the agent could not be asked, so it does not prove that the
// client is missing.
bool AgentManager::VerifyClient()
{
    gUtilMgr.logReport("Checking if client is already registered with agent.");
    try {
        Command command(Command::GamePresent, k_uid);
        Kestrel::Message message;
        Client().Perform(command, message);
        return Kestrel::message_cast<Kestrel::GamePresentResult>(message)->IsPresent();
    } catch (BootstrapperException* e) {
        delete e;
    } catch (...) {
    }
    gUtilMgr.logReport("Caught exception while checking if client is registered with agent.");
    return false;
}

void AgentManager::UpdateClient(UiController* ui)
{
    using Kestrel::KestrelUpdateProgressResult;
    Progress(ui, UiController::k_zoneUpdateClient, 0);
    gUtilMgr.logReport("Checking patch for Client.");
    try {
        {
            // Only sets the update going; this message is not looked at, and the outcome is
            // learned from the status polls below.
            Kestrel::Message message;
            Client().Perform(Command(Command::UpdateGame, k_uid), message);
        }
        // Waiting is the assumed start, so a first answer of waiting is no change and logs
        // nothing.
        int previous = KestrelUpdateProgressResult::StateWaiting;
        uint64_t impededStart = 0;
        PollWatch watch(PollBounds::FromEnvironment(), Now());
        while (!Quitting(ui)) {
            Kestrel::Message message;
            Kestrel::AgentClient& client = Client();
            bool performed = client.Perform(Command(Command::KestrelUpdateStatus, k_uid), message);
            const Kestrel::AgentClient::AnswerFacts facts = client.LastAnswer();
            if (!performed) {
                // Counted before the restart, so an agent that keeps failing reaches the bound and
                // the loop cannot restart it without end. StartAgent may throw as well, which ends
                // the update too.
                GiveUp(watch.Broken(Now()), watch, "Client update", 0);
                StartAgent();
                Pause(k_pollPause);
                continue;
            }
            auto* answer = Kestrel::message_cast<KestrelUpdateProgressResult>(message);
            // Tested before the error and done flags, so an unusable answer cannot pass for a
            // failure or a finished update. States 1200 to 1299 count as known here, which lets
            // the client's real errors reach the test below.
            if (UnusableAnswer(facts, KnownClientState)) {
                GiveUp(watch.Broken(Now()), watch, "Client update", answer->GetErrorCode());
                Pause(k_pollPause);
                continue;
            }
            if (answer->HasError()) {
                gUtilMgr.logFormatReport("Failed to update Corvenal Launcher. Error code = %d", answer->GetErrorCode());
                throw new UpdateFailureException(answer->GetErrorCode());
            }
            if (answer->IsDone()) {
                gUtilMgr.logReport("Corvenal Launcher is up-to-date.");
                break;
            }
            // Errors and completion have been dealt with by now, so a final answer is not held
            // back by a skip verdict or turned into a lack of progress.
            PollWatch::Verdict verdict = watch.Good(int(facts.state), answer->GetProgress(), Now());
            GiveUp(verdict, watch, "Client update", answer->GetErrorCode());
            if (verdict == PollWatch::k_skip) {
                Pause(k_pollPause);
                continue;
            }
            int state = answer->GetState();
            if (state == previous) {
                if (state == KestrelUpdateProgressResult::StateImpeded && Now() - impededStart > k_impededLimit)
                    throw new UpdateImpededException(answer->GetErrorCode());
            } else {
                if (previous == KestrelUpdateProgressResult::StateImpeded)
                    gUtilMgr.logFormatReport("Client update impediment resolved in %2f secs",
                                             Seconds(impededStart, Now()));
                Progress(ui, UiController::k_zoneUpdateClient, static_cast<float>(answer->GetProgress()));
                if (previous == KestrelUpdateProgressResult::StateUpdating) {
                    if (state == KestrelUpdateProgressResult::StateApplying) {
                        gUtilMgr.logReport("Updating client.");
                    } else if (state == KestrelUpdateProgressResult::StateImpeded) {
                        gUtilMgr.logFormatReport("Client update impeded: %d", answer->GetErrorCode());
                        impededStart = Now();
                    }
                } else {
                    gUtilMgr.logReport("Downloading patch for client update.");
                }
                previous = state;
            }
            Pause(k_pollPause);
        }
    } catch (BootstrapperException*) {
        // Failures meant for the caller pass through with the pointer intact, so it must not be
        // deleted here.
        throw;
    } catch (...) {
        // An exception of another type is logged and not passed on; the step is then shown as
        // complete and the setup continues.
        gUtilMgr.logReport("Caught exception updating client.");
    }
    Progress(ui, UiController::k_zoneUpdateClient, 1);
}

void AgentManager::LaunchClient(bool installMode)
{
    // Repeated although registration did it too, because another user may have added entries
    // since.
    RemoveForeignEntries();
    if (installMode)
        LaunchClientAsInstaller();
    else
        LaunchClientAsLauncher();
}

void AgentManager::LaunchClientAsInstaller()
{
    std::string game = gLocator.GetGameUID().c_str();
    gUtilMgr.logFormatReport("Agent launching Client to install %s.", game.c_str());
    std::vector<std::string> args{"--install"};
    // Each option and its value form one element of the list, so blanks inside a path do not split
    // it.
    args.push_back("--tomepath=" + escapeArgumentsForKestrel(gLocator.GetTomePath().c_str()));
    args.push_back("--game=" + escapeArgumentsForKestrel(game));
    // An install type other than these two adds no option.
    if (gLocator.GetInstallType() == k_installWeb)
        args.push_back("--webinstall");
    else if (gLocator.GetInstallType() == k_installDisc)
        args.push_back("--diskinstall");
    if (gLocator.GetTomeKind() == k_tomeEncrypted)
        args.push_back("--encrypted");
    HandleLaunchClientViaAgent(args);
}

void AgentManager::LaunchClientAsLauncher()
{
    std::string game = gLocator.GetGameUID().c_str();
    gUtilMgr.logFormatReport("Agent launching Client to launch %s.", game.c_str());
    // Zeroed, so the argument has an empty value should no folder be written.
    char dir[2048] = {};
    gLocator.GetProcessDir(dir, sizeof dir);
    std::vector<std::string> args{"--gamepath=" + escapeArgumentsForKestrel(dir),
                                  "--game=" + escapeArgumentsForKestrel(game)};
    HandleLaunchClientViaAgent(args);
}

// Makes at most four launch attempts: one before the loop and one after each conflict handled in
// rounds 0 to 2. Round 3 or error 911 ends it with an exception. A failure without a conflict
// address is not tried again; the remaining rounds pass without a request until round 3 throws.
void AgentManager::HandleLaunchClientViaAgent(const std::vector<std::string>& args)
{
    std::string conflictUri;
    int errorCode = 0;
    bool launched = LaunchClientViaAgent(args, conflictUri, errorCode);
    for (int round = 0;; ++round) {
        if (launched) {
            gUtilMgr.logReport("Launch successful.");
            return;
        }
        if (round == 3 || errorCode == 911) {
            gUtilMgr.logReport(conflictUri.empty()
                                   ? "Failed to launch Corvenal Launcher executable."
                                   : "Failed to launch Corvenal Launcher due to ongoing operations with Corvenal Launcher.");
            throw new ClientLaunchFailedException();
        }
        if (!conflictUri.empty()) {
            gUtilMgr.logReport("LaunchResult indicated problem launching client. Trying to resolve conflict.");
            // The result is not needed, since the next launch shows whether the conflict is gone.
            ResolveConflict(conflictUri, Command::ResolveLaunchConflict);
            // LaunchClientViaAgent leaves the address alone when it catches an exception, so the
            // old one would otherwise be taken for a new conflict.
            conflictUri.clear();
            launched = LaunchClientViaAgent(args, conflictUri, errorCode);
        }
    }
}

// Writes conflictUri and errorCode only when the agent answers that it did not launch. After an
// exception both keep their earlier values and the result is false.
bool AgentManager::LaunchClientViaAgent(const std::vector<std::string>& args, std::string& conflictUri, int& errorCode)
{
    try {
        nlohmann::ordered_json post;
        post["uid"] = k_uid;
        // Stored as a JSON array, so the arguments stay separate without any quoting between them.
        post["launch_arguments"] = args;
        Command command(Command::LaunchGame, k_uid,
                        {{"postdata", post.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}});
        Kestrel::Message message;
        Client().Perform(command, message);
        auto* answer = Kestrel::message_cast<Kestrel::LaunchResult>(message);
        if (!answer->IsLaunched()) {
            conflictUri = answer->GetText();
            errorCode = answer->GetErrorCode();
        }
        return answer->IsLaunched();
    } catch (BootstrapperException* e) {
        delete e;
    } catch (...) {
    }
    gUtilMgr.logReport("Caught exception asking agent to launch client.");
    return false;
}

bool AgentManager::ResolveConflict(const std::string& conflictUri, Command::Operation operation)
{
    // The agent may have gone away since the failed launch, so it is brought up first; if that
    // fails, the exception leaves this method before the conflict is sent.
    StartAgent();
    Command command(operation, k_uid, {{"conflictUri", conflictUri}});
    Kestrel::Message message;
    bool resolved = Client().Perform(command, message);
    const char* kind = operation == Command::ResolveLaunchConflict   ? "Launch"
                       : operation == Command::ResolveUpdateConflict ? "Update"
                                                                     : "Unknown";
    gUtilMgr.logFormatReport(resolved ? "Resolved %s conflict." : "Failed to resolve %s conflict.", kind);
    return resolved;
}

} // namespace Bootstrapper
