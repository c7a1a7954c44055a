// A stand-in for the patch service, for tests. It answers POST "/patch" with
// one record for the setup program (and optionally one for the game's helper
// library), built from its command line, and can fail in one chosen way.
//
//   --port N            0 picks a free port; it is written to --port-file
//   --port-file F
//   --log F             every request: method, path, headers and raw body
//   --manifest URL --torrent-md5 H --manifest-md5 H --build N
//                       a manifest URL that starts with "/" is one of this
//                       service's own (with --static)
//   --gtal TEXT         adds a Gtal/Mac record with this text
//   --mode M            ok, 404, 403, 400, 500, delay, empty, malformed,
//                       missing, two, huge, undelivered (the record names
//                       the build after --build, while what the manifest
//                       delivers is still --build: every copy of the setup
//                       program finds a newer build, for ever), drip (a
//                       reply that never ends: one byte every --drip-ms;
//                       the log gets "SENT n" once the client has gone)
//   --reply-bytes N     for --mode huge: the reply's announced length, sent
//                       until the client goes (default 100 MiB); the log gets
//                       "SENT n" with the bytes sent once the reply has ended
//   --fail-count N      only the first N patch requests get the mode
//   --delay-ms N        for --mode delay (default 20000)
//   --drip-ms N         for --mode drip (default 1000)
//   --config FILE       served for any GET of a path ending in ".xml"
//   --static DIR        other GETs are served from this folder
//   --max-requests N    stops after N requests (default 100)
//   --max-seconds N     stops after N seconds (default 60)
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

struct Options {
    int port = 0;
    std::string portFile;
    std::string log;
    std::string manifest = "http://127.0.0.1/xq7k-manifest";
    std::string torrentMd5;
    std::string manifestMd5;
    std::string build = "1";
    std::string gtal;
    bool hasGtal = false;
    std::string mode = "ok";
    long failCount = -1;
    long delayMs = 20000;
    long dripMs = 1000;
    long long replyBytes = 100ll << 20;
    std::string config;
    std::string staticDir;
    long maxRequests = 100;
    long maxSeconds = 60;
};

std::string ReadFile(const std::string& path, bool& ok)
{
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A name below the static folder; nothing with "..", no absolute names.
bool SafeRelative(const std::string& name)
{
    if (name.empty())
        return false;
    std::stringstream in(name);
    std::string part;
    while (std::getline(in, part, '/'))
        if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string::npos)
            return false;
    return name.back() != '/';
}

class Service {
public:
    explicit Service(const Options& o) : m_o(o) {}

    void SetPort(int port) { m_port = port; }

    std::string Record(const std::string& program, const std::string& text) const
    {
        return "<record program=\"" + program + "\" component=\"Mac\">" + text + "</record>";
    }

    std::string Fields(const std::string& build) const
    {
        std::string manifest = m_o.manifest;
        if (!manifest.empty() && manifest[0] == '/')
            manifest = "http://127.0.0.1:" + std::to_string(m_port) + manifest;
        return manifest + ";" + m_o.torrentMd5 + ";" + m_o.manifestMd5 + ";" + build;
    }

    void Patch(const httplib::Request&, httplib::Response& res)
    {
        long n = m_patchRequests++;
        std::string mode = (m_o.failCount < 0 || n < m_o.failCount) ? m_o.mode : "ok";
        std::string gtal = m_o.hasGtal ? Record("Gtal", m_o.gtal) : "";
        std::string body;
        if (mode == "404" || mode == "403" || mode == "400" || mode == "500") {
            res.status = std::atoi(mode.c_str());
            res.set_content("error", "text/plain");
            return;
        }
        if (mode == "huge") {
            Huge(res);
            return;
        }
        if (mode == "drip") {
            Drip(res);
            return;
        }
        if (mode == "delay")
            std::this_thread::sleep_for(std::chrono::milliseconds(m_o.delayMs));
        if (mode == "empty")
            body = "";
        else if (mode == "malformed")
            body = "<version program=\"Vex\"><record program=\"XQ7K\" component=\"Mac\">" + Fields(m_o.build);
        else if (mode == "missing")
            body = "<version program=\"Vex\">" + gtal + "</version>";
        else if (mode == "two")
            body = "<version program=\"Vex\">" + Record("XQ7K", Fields(m_o.build)) +
                   Record("XQ7K", Fields(m_o.build + "9")) + gtal + "</version>";
        else if (mode == "undelivered")
            body = "<version program=\"Vex\">" + Record("XQ7K", Fields(std::to_string(std::atol(m_o.build.c_str()) + 1))) +
                   gtal + "</version>";
        else
            body = "<version program=\"Vex\">" + Record("XQ7K", Fields(m_o.build)) + gtal + "</version>";
        res.status = 200;
        res.set_content(body, "text/xml");
    }

    // A well-formed start, then filler, as long as the client reads.
    void Huge(httplib::Response& res)
    {
        auto sent = std::make_shared<unsigned long long>(0);
        std::string head = "<version program=\"Vex\">" + Record("XQ7K", Fields(m_o.build));
        res.status = 200;
        res.set_content_provider(
            static_cast<size_t>(m_o.replyBytes), "text/xml",
            [head, sent](size_t offset, size_t length, httplib::DataSink& sink) {
                static const std::string filler(64 * 1024, ' ');
                size_t n = std::min(length, filler.size());
                const char* data = filler.data();
                if (offset < head.size()) {
                    n = std::min(n, head.size() - offset);
                    data = head.data() + offset;
                }
                if (!sink.write(data, n))
                    return false;
                *sent += n;
                return true;
            },
            [this, sent](bool) { LogLine("SENT " + std::to_string(*sent)); });
    }

    // A well-formed start, a byte at a time, and then spaces for ever; ends
    // when the client goes or the service's time is up.
    void Drip(httplib::Response& res)
    {
        auto sent = std::make_shared<unsigned long long>(0);
        std::string head = "<version program=\"Vex\">" + Record("XQ7K", Fields(m_o.build));
        res.status = 200;
        res.set_chunked_content_provider(
            "text/xml",
            [this, head, sent](size_t offset, httplib::DataSink& sink) {
                if (std::chrono::steady_clock::now() > m_end)
                    return false;
                char c = offset < head.size() ? head[offset] : ' ';
                if (!sink.write(&c, 1))
                    return false;
                ++*sent;
                std::this_thread::sleep_for(std::chrono::milliseconds(m_o.dripMs));
                return true;
            },
            [this, sent](bool) { LogLine("SENT " + std::to_string(*sent)); });
    }

    void LogLine(const std::string& line)
    {
        if (m_o.log.empty())
            return;
        std::lock_guard<std::mutex> lock(m_logMutex);
        std::ofstream(m_o.log, std::ios::binary | std::ios::app) << line << "\n";
    }

    void Get(const httplib::Request& req, httplib::Response& res)
    {
        const std::string& path = req.path;
        bool ok = false;
        std::string body;
        std::string tail = path.size() >= 4 ? path.substr(path.size() - 4) : "";
        for (char& c : tail)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!m_o.config.empty() && tail == ".xml") {
            body = ReadFile(m_o.config, ok);
        } else if (!m_o.staticDir.empty() && path.size() > 1 && SafeRelative(path.substr(1))) {
            fs::path file = fs::path(m_o.staticDir) / path.substr(1);
            if (fs::is_regular_file(file))
                body = ReadFile(file.string(), ok);
        }
        if (!ok) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        // Unset, the status follows the request: 206 for a range of the file.
        res.set_content(body, "application/octet-stream");
    }

    void Log(const httplib::Request& req)
    {
        if (m_o.log.empty())
            return;
        std::lock_guard<std::mutex> lock(m_logMutex);
        std::ofstream out(m_o.log, std::ios::binary | std::ios::app);
        out << "REQUEST " << req.method << " " << req.path << "\n";
        for (const auto& [name, value] : req.headers)
            out << name << ": " << value << "\n";
        out << "BODY " << req.body.size() << "\n" << req.body << "\nEND\n";
    }

private:
    const Options& m_o;
    int m_port = 0;
    const std::chrono::steady_clock::time_point m_end =
        std::chrono::steady_clock::now() + std::chrono::seconds(m_o.maxSeconds);
    std::atomic<long> m_patchRequests{0};
    std::mutex m_logMutex;
};

bool ParseOptions(int argc, char** argv, Options& o)
{
    std::map<std::string, std::string*> texts = {
        {"--port-file", &o.portFile}, {"--log", &o.log},         {"--manifest", &o.manifest},
        {"--torrent-md5", &o.torrentMd5}, {"--manifest-md5", &o.manifestMd5}, {"--build", &o.build},
        {"--mode", &o.mode},         {"--config", &o.config},   {"--static", &o.staticDir},
    };
    std::map<std::string, long*> numbers = {
        {"--fail-count", &o.failCount},     {"--delay-ms", &o.delayMs},         {"--drip-ms", &o.dripMs},
        {"--max-requests", &o.maxRequests}, {"--max-seconds", &o.maxSeconds},
    };
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (i + 1 >= argc)
            return false;
        std::string value = argv[++i];
        if (name == "--port")
            o.port = std::atoi(value.c_str());
        else if (name == "--gtal") {
            o.gtal = value;
            o.hasGtal = true;
        } else if (texts.count(name))
            *texts[name] = value;
        else if (name == "--reply-bytes")
            o.replyBytes = std::atoll(value.c_str());
        else if (numbers.count(name))
            *numbers[name] = std::atol(value.c_str());
        else
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::cerr << "usage: see the head of PatchService.cpp\n";
        return 2;
    }
    Service service(o);
    httplib::Server server;
    std::atomic<long> requests{0};

    // The body is read after pre-routing, so each handler logs for itself.
    server.set_pre_routing_handler([&](const httplib::Request&, httplib::Response&) {
        if (++requests >= o.maxRequests) {
            // Let this answer go out, then stop.
            std::thread([&server] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                server.stop();
            }).detach();
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Post("/patch", [&](const httplib::Request& req, httplib::Response& res) {
        service.Log(req);
        service.Patch(req, res);
    });
    server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        service.Log(req);
        if (req.path == "/patch") {
            res.status = 400;
            return;
        }
        service.Get(req, res);
    });
    auto badMethod = [&](const httplib::Request& req, httplib::Response& res) {
        service.Log(req);
        res.status = req.path == "/patch" ? 400 : 404;
    };
    server.Put(".*", badMethod);
    server.Delete(".*", badMethod);
    server.Post(".*", badMethod);
    server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_header("Connection", "close");
    });
    server.set_keep_alive_max_count(1);

    int port = o.port;
    if (port == 0)
        port = server.bind_to_any_port("127.0.0.1");
    else if (!server.bind_to_port("127.0.0.1", port))
        port = -1;
    if (port <= 0) {
        std::cerr << "cannot listen\n";
        return 1;
    }
    service.SetPort(port);
    if (!o.portFile.empty()) {
        std::string temp = o.portFile + ".tmp";
        std::ofstream(temp) << port << "\n";
        fs::rename(temp, o.portFile);
    }
    std::thread([&server, secs = o.maxSeconds] {
        std::this_thread::sleep_for(std::chrono::seconds(secs));
        server.stop();
    }).detach();
    server.listen_after_bind();
    return 0;
}
