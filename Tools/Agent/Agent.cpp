// A stand-in for the update agent: its local HTTP JSON interface on
// 127.0.0.1, for tests. Beside its bundle it reads "Agent.script" (key=value
// lines that script its answers, read again on every request), writes its
// port into "Agent.dat" and logs its start ({"event":"start","pid","args"})
// and every request ({"method","path","body","auth_present","auth_ok"}) as
// JSON lines into "Agent.requests.log".
//
// Script keys (defaults in brackets):
//   start_delay_ms [0]      wait before listening
//   never_listen [0]        never listen at all
//   lifetime_ms [120000]    end by itself after this long
//   agent_states [1004:1.0] "state:progress,..." answered by GET /agent in turn (the last repeats)
//   blank_token [0]         GET /agent answers an empty "authorization"
//   no_authorization [0]    GET /agent answers without an "authorization"
//   token_length [32]       the length of the agent's token (200 is no usable one)
//   port_file_private [0]   "Agent.dat" is readable by its owner only (0600)
//   update_states [1001:20,1003:60,1004:100]  "state:progress[:error],..." for GET /update/ and /install/
//   crash_after_polls [0]   exit abruptly on that many-plus-one'th progress poll
//   install_status [202], install_body [{"form":{}}]   the answer to POST /install
//   registered [0], install_dir [], current_version [1] what GET /game/ reports
//   update_status [200], update_body [{"error":0}]     the answer to POST /update
//   launch_conflicts [0], conflict_uri [/gamesession/client/1]  409 answers before a launch
//   launch_error [0]        POST /gamesession answers 503 with this "error"
//   cancel_status [200]     the status of every other DELETE
//   update_delay_ms [0]     GET /update/ and /install/ wait this long before answering
//   misbehave []            a broken agent (below); misbehave_on [update] where:
//                           update (GET /update/ and /install/), agent (GET /agent
//                           with the token) or all (every request with the token)
//     invalid, garbage, deep (nested 600 deep), empty ({}), wrapped (the answer
//     inside another object), unknown_state, unknown_error (state 1250),
//     status500 (no body), status500_text, backwards (progress goes down),
//     never_done (the same state and progress for ever), drip (the real answer,
//     one byte a second)
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

struct Step {
    int state = 1004;
    double progress = 100;
    int error = 0;
};

// "state:progress[:error]" entries separated by commas.
std::vector<Step> ParseSteps(const std::string& text)
{
    std::vector<Step> steps;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        Step s;
        std::sscanf(item.c_str(), "%d:%lf:%d", &s.state, &s.progress, &s.error);
        steps.push_back(s);
    }
    if (steps.empty())
        steps.push_back(Step{});
    return steps;
}

class Script {
public:
    explicit Script(const std::string& path)
    {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            size_t eq = line.find('=');
            if (eq != std::string::npos && line[0] != '#')
                m_values[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    std::string Get(const std::string& key, const std::string& fallback) const
    {
        auto it = m_values.find(key);
        return it == m_values.end() ? fallback : it->second;
    }
    long Int(const std::string& key, long fallback) const { return std::stol(Get(key, std::to_string(fallback))); }

private:
    std::map<std::string, std::string> m_values;
};

std::string RandomToken(long length)
{
    std::random_device rd;
    static const char k_hex[] = "0123456789abcdef";
    std::string token;
    for (long i = 0; i < length; ++i)
        token += k_hex[rd() & 15];
    return token;
}

// A folder that is itself no link and belongs to root or to this agent's user:
// a client another user put there is never started.
bool OwnFolder(const fs::path& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid());
}

// The newest "Corvenal Launcher.N" folder holding the application, else the
// application in the folder itself; only folders of root or this user count.
std::string FindLauncher(const std::string& folder)
{
    const std::string stem = "corvenal launcher.";
    const std::string app = "Corvenal Launcher.app";
    long best = -1;
    std::string found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        if (!OwnFolder(entry.path()) || name.size() < stem.size() ||
            strncasecmp(name.c_str(), stem.c_str(), stem.size()) != 0)
            continue;
        std::string digits = name.substr(stem.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos || !OwnFolder(entry.path() / app))
            continue;
        long n = digits.empty() ? 0 : std::stol(digits);
        if (n > best) {
            best = n;
            found = (entry.path() / app).string();
        }
    }
    if (found.empty() && OwnFolder(fs::path(folder) / app))
        found = (fs::path(folder) / app).string();
    return found;
}

bool SpawnClient(const std::string& app, const std::vector<std::string>& args)
{
    std::string exe = app + "/Contents/MacOS/Corvenal Launcher";
    std::vector<char*> argv;
    argv.push_back(exe.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    return posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
}

class Agent {
public:
    Agent(const fs::path& folder, int argc, char** argv) : m_folder(folder), m_script((folder / "Agent.script").string())
    {
        m_token = RandomToken(std::clamp(m_script.Int("token_length", 32), 0L, 4096L));
        m_agentSteps = ParseSteps(m_script.Get("agent_states", "1004:1.0"));
        m_updateSteps = ParseSteps(m_script.Get("update_states", "1001:20,1003:60,1004:100"));
        m_registered = m_script.Int("registered", 0) != 0;
        m_installDir = m_script.Get("install_dir", "");
        m_conflictsLeft = m_script.Int("launch_conflicts", 0);
        Json start = {{"event", "start"}, {"pid", getpid()}, {"args", Json::array()}};
        for (int i = 1; i < argc; ++i)
            start["args"].push_back(argv[i]);
        Log(start);
    }

    int Run()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(m_script.Int("start_delay_ms", 0)));
        long lifetime = m_script.Int("lifetime_ms", 120000);
        std::thread([lifetime] {
            std::this_thread::sleep_for(std::chrono::milliseconds(lifetime));
            _exit(0);
        }).detach();
        if (m_script.Int("never_listen", 0)) {
            for (;;)
                pause();
        }
        Routes();
        int port = m_server.bind_to_any_port("127.0.0.1");
        if (port <= 0)
            return 1;
        WritePort(port);
        m_server.listen_after_bind();
        return 0;
    }

private:
    void Log(const Json& line)
    {
        std::lock_guard<std::mutex> lock(m_logMutex);
        std::ofstream out(m_folder / "Agent.requests.log", std::ios::app);
        out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    }

    bool Authorized(const httplib::Request& req) const
    {
        return req.has_header("Authorization") && req.get_header_value("Authorization") == m_token;
    }

    void LogRequest(const httplib::Request& req)
    {
        Log({{"method", req.method}, {"path", req.path}, {"body", req.body},
             {"auth_present", req.has_header("Authorization")}, {"auth_ok", Authorized(req)}});
    }

    // Every handler logs its request first.
    httplib::Server::Handler Logged(httplib::Server::Handler handler)
    {
        return [this, handler](const httplib::Request& req, httplib::Response& res) {
            LogRequest(req);
            if (!Misbehave(req, res, handler))
                handler(req, res);
        };
    }

    // The scripted misbehaviour, when it applies to this request: true when
    // it answered.
    bool Misbehave(const httplib::Request& req, httplib::Response& res, const httplib::Server::Handler& handler)
    {
        std::string mode, on;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            mode = m_script.Get("misbehave", "");
            on = m_script.Get("misbehave_on", "update");
        }
        bool poll = req.method == "GET" && (req.path.rfind("/update/", 0) == 0 || req.path.rfind("/install/", 0) == 0);
        bool agent = req.method == "GET" && req.path == "/agent";
        bool applies = (on == "update" && poll) || (on == "agent" && agent && req.has_header("Authorization")) ||
                       (on == "all" && req.has_header("Authorization"));
        if (mode.empty() || !applies)
            return false;
        // A good answer's fields: the agent's own, or an update's.
        auto good = [&](int state, double progress) {
            Json body = Json::object();
            if (agent) {
                body["version"] = "1.0.0";
                body["pid"] = int(getpid());
                body["authorization"] = m_token;
            }
            body["state"] = state;
            body["progress"] = progress;
            return body;
        };
        long n = m_misbehaved++;
        if (mode == "invalid") {
            res.set_content("{\"state\": 1001, \"progress\": ", "application/json");
        } else if (mode == "garbage") {
            res.set_content(std::string("\x00\xff\xfe\x01 not an answer \x7f", 20), "application/octet-stream");
        } else if (mode == "deep") {
            res.set_content("{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}", "application/json");
        } else if (mode == "empty") {
            Answer(res, 200, Json::object());
        } else if (mode == "wrapped") {
            Answer(res, 200, {{"answer", good(1001, 20)}});
        } else if (mode == "unknown_state") {
            Answer(res, 200, good(4242, 20));
        } else if (mode == "unknown_error") {
            Json body = good(1250, 20);
            body["error"] = 77;
            Answer(res, 200, body);
        } else if (mode == "status500") {
            res.status = 500;
        } else if (mode == "status500_text") {
            res.status = 500;
            res.set_content("Internal Server Error", "text/plain");
        } else if (mode == "backwards") {
            Answer(res, 200, good(1001, double(90 - n % 90)));
        } else if (mode == "never_done") {
            Answer(res, 200, good(1001, 20));
        } else if (mode == "drip") {
            handler(req, res);
            Drip(res);
        } else {
            return false;
        }
        return true;
    }

    // Sends the answer's body one byte a second.
    static void Drip(httplib::Response& res)
    {
        std::string body = res.body;
        std::string type = res.get_header_value("Content-Type");
        res.body.clear();
        auto sent = std::make_shared<size_t>(0);
        res.set_chunked_content_provider(type.empty() ? "application/json" : type,
                                         [body, sent](size_t, httplib::DataSink& sink) {
                                             std::this_thread::sleep_for(std::chrono::seconds(1));
                                             if (*sent >= body.size()) {
                                                 sink.done();
                                                 return true;
                                             }
                                             return sink.write(body.data() + (*sent)++, 1);
                                         });
    }

    // A temporary name of this process's own, made afresh: a file another
    // user left under a shared name would keep its owner through the rename.
    void WritePort(int port)
    {
        fs::path tmp = m_folder / ("Agent.dat." + std::to_string(getpid()) + ".tmp");
        unlink(tmp.c_str());
        mode_t mode = m_script.Int("port_file_private", 0) ? 0600 : 0644;
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0)
            return;
        std::string text = std::to_string(port);
        bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ok = fchmod(fd, mode) == 0 && ok;
        ok = close(fd) == 0 && ok;
        std::error_code ec;
        if (ok)
            fs::rename(tmp, m_folder / "Agent.dat", ec);
        if (!ok || ec)
            fs::remove(tmp, ec);
    }

    static void Answer(httplib::Response& res, int status, const Json& body)
    {
        res.status = status;
        res.set_content(body.dump(), "application/json");
    }

    void Routes()
    {
        m_server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            {
                // Tests may change the answers while the agent runs.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_script = Script((m_folder / "Agent.script").string());
            }
            // The body is read after routing: refused requests are logged
            // here, the others by their handler.
            if (req.method == "GET" && req.path == "/agent")
                return httplib::Server::HandlerResponse::Unhandled;
            if (!Authorized(req)) {
                LogRequest(req);
                Answer(res, 401, {{"error", 401}});
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });

        m_server.Get("/agent", Logged([this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(m_mutex);
            const Step& s = m_agentSteps[std::min(m_agentPolls++, m_agentSteps.size() - 1)];
            // Formatted by hand: the setup program scans this text literally.
            std::string authorization;
            if (!m_script.Int("no_authorization", 0))
                authorization = "\"authorization\": \"" +
                                (m_script.Int("blank_token", 0) ? std::string() : m_token) + "\", ";
            char text[256];
            std::snprintf(text, sizeof text, "{\"version\": \"1.0.0\", \"pid\": %d, ", int(getpid()));
            std::string body = text + authorization;
            std::snprintf(text, sizeof text, "\"state\": %d, \"progress\": %.2f}", s.state, s.progress);
            res.set_content(body + text, "application/json");
        }));
        m_server.Delete("/agent", Logged([this](const httplib::Request&, httplib::Response& res) {
            Answer(res, 200, Json::object());
            std::thread([this] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                m_server.stop();
            }).detach();
        }));

        m_server.Post("/install", Logged([this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(m_mutex);
            Json body = Json::parse(req.body, nullptr, false);
            int status = int(m_script.Int("install_status", 202));
            if (status < 400 && body.is_object() && body.value("uid", "") == "client") {
                m_registered = true;
                m_installDir = body.value("install_dir", "");
            }
            Answer(res, status, Json::parse(m_script.Get("install_body", "{\"form\":{}}")));
        }));
        m_server.Get(R"(/game/(.*))", Logged([this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_registered)
                return Answer(res, 404, Json::object());
            Answer(res, 200, {{"current_version", m_script.Int("current_version", 1)}, {"install_dir", m_installDir}});
        }));
        m_server.Post("/update", Logged([this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(m_mutex);
            res.status = int(m_script.Int("update_status", 200));
            res.set_content(m_script.Get("update_body", "{\"error\":0}"), "application/json");
        }));
        auto progress = [this](const httplib::Request&, httplib::Response& res) {
            long delay = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                delay = m_script.Int("update_delay_ms", 0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            std::lock_guard<std::mutex> lock(m_mutex);
            long crashAfter = m_script.Int("crash_after_polls", 0);
            if (crashAfter && long(m_updatePolls) >= crashAfter)
                _exit(3);
            const Step& s = m_updateSteps[std::min(m_updatePolls++, m_updateSteps.size() - 1)];
            Json body = {{"state", s.state}, {"progress", s.progress}};
            if (s.error)
                body["error"] = s.error;
            Answer(res, 200, body);
        };
        m_server.Get(R"(/update/(.*))", Logged(progress));
        m_server.Get(R"(/install/(.*))", Logged(progress));
        m_server.Get("/options", Logged([](const httplib::Request&, httplib::Response& res) {
            Answer(res, 200,
                   {{"p2penabled", false}, {"ignorespeedtest", true}, {"backfillwhileplaying", false},
                    {"backfillafterquitting", true}});
        }));
        m_server.Post("/options", Logged([](const httplib::Request&, httplib::Response& res) { Answer(res, 200, {}); }));

        m_server.Post("/gamesession", Logged([this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (long error = m_script.Int("launch_error", 0))
                return Answer(res, 503, {{"error", error}});
            if (m_conflictsLeft > 0) {
                --m_conflictsLeft;
                return Answer(res, 409,
                              {{"conflict_uri", m_script.Get("conflict_uri", "/gamesession/client/1")}, {"error", 0}});
            }
            Json body = Json::parse(req.body, nullptr, false);
            std::vector<std::string> args;
            if (body.is_object() && body.contains("launch_arguments") && body["launch_arguments"].is_array()) {
                for (const auto& a : body["launch_arguments"])
                    if (a.is_string())
                        args.push_back(a.get<std::string>());
            }
            std::string app = m_installDir.empty() ? std::string() : FindLauncher(m_installDir);
            if (app.empty() || !SpawnClient(app, args))
                return Answer(res, 500, {{"error", 911}});
            Answer(res, 200, {{"error", 0}});
        }));

        // Cancels, removal, quitting and conflicts: any other DELETE.
        m_server.Delete(R"(/.*)", Logged([this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(m_mutex);
            Answer(res, int(m_script.Int("cancel_status", 200)), Json::object());
        }));
    }

    fs::path m_folder;
    Script m_script;
    std::string m_token;
    httplib::Server m_server;
    std::mutex m_mutex;
    std::mutex m_logMutex;
    std::vector<Step> m_agentSteps;
    std::vector<Step> m_updateSteps;
    size_t m_agentPolls = 0;
    size_t m_updatePolls = 0;
    std::atomic<long> m_misbehaved{0};
    bool m_registered = false;
    std::string m_installDir;
    long m_conflictsLeft = 0;
};

} // namespace

int main(int argc, char** argv)
{
    signal(SIGCHLD, SIG_IGN); // launched clients are not waited for
    signal(SIGPIPE, SIG_IGN);
    // Contents/MacOS/Agent inside Agent.app: the folder holding the bundle.
    fs::path exe = fs::read_symlink("/proc/self/exe");
    fs::path folder = exe.parent_path().parent_path().parent_path().parent_path();
    Agent agent(folder, argc, argv);
    return agent.Run();
}
