#include "cloud_manager/support/FakeCloudServer.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static int serial = 0;

FakeCloudServer::FakeCloudServer(const std::string& directory, const std::string& certificate, const std::string& key,
                                 const nlohmann::json& replies)
{
    start({"--cert", certificate, "--key", key, "--replies", replies.dump()}, directory);
}

FakeCloudServer::FakeCloudServer(const std::string& directory)
{
    start({"--proxy"}, directory);
}

void FakeCloudServer::start(std::vector<std::string> extra, const std::string& directory)
{
    const std::string stem = directory + "/cloud-peer-" + std::to_string(++serial);
    const std::string portFile = stem + ".port";
    logPath_ = stem + ".log";
    if (script().empty())
        throw std::runtime_error("the fake cloud server's script cannot be read");
    // The system's interpreter where there is one: a version-manager shim on PATH changes into
    // the working directory first, which a private namespace may hide.
    const char* interpreter = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> arguments = {interpreter, "-c", script(), "--port-file", portFile, "--log", logPath_};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, interpreter, nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start the fake cloud server");
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
        std::ifstream in(portFile);
        in >> port_;
        if (port_ == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0)
        throw std::runtime_error("the fake cloud server did not start");
}

FakeCloudServer::~FakeCloudServer()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

const std::string& FakeCloudServer::script()
{
    static const std::string text = [] {
        std::ifstream in(VEXO_SOURCE_DIR "/tests/cloud_manager/support/fake_cloud_server.py");
        std::ostringstream whole;
        whole << in.rdbuf();
        return whole.str();
    }();
    return text;
}

std::vector<nlohmann::json> FakeCloudServer::requests() const
{
    std::vector<nlohmann::json> lines;
    std::ifstream in(logPath_);
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line, nullptr, false));
    return lines;
}

int refusedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

std::string base64Decode(const std::string& text)
{
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return {};
    size_t padding = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        ++padding;
    bytes.resize(static_cast<size_t>(n) - padding);
    return bytes;
}
