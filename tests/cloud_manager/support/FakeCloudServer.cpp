/*
 * Runs a Python script as a child process that acts as an HTTPS server or a CONNECT proxy,
 * depending on its arguments. Both constructors go through start(), which names the port and log
 * files; requests() later reads that log back. Two standalone helpers find a closed port and
 * decode base64.
 */
#include "cloud_manager/support/FakeCloudServer.h"

#include "common/ProgramTools.h"

#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

static int serial = 0;

FakeCloudServer::FakeCloudServer(const std::string& directory, const std::string& certificate, const std::string& key,
                                 const nlohmann::json& replies) {
  start({"--cert", certificate, "--key", key, "--replies", replies.dump()}, directory);
}

FakeCloudServer::FakeCloudServer(const std::string& directory) { start({"--proxy"}, directory); }

void FakeCloudServer::start(std::vector<std::string> extra, const std::string& directory) {
  // The serial keeps servers sharing a directory apart: the first gets cloud-peer-1.port and
  // cloud-peer-1.log.
  const std::string stem = directory + "/cloud-peer-" + std::to_string(++serial);
  const std::string portFile = stem + ".port";
  logPath_ = stem + ".log";
  std::vector<std::string> arguments = {"--port-file", portFile, "--log", logPath_};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  peer_.start(script(), arguments, portFile, "fake cloud server");
}

FakeCloudServer::~FakeCloudServer() = default;

const std::string& FakeCloudServer::script() {
  // Read on the first call and kept, so later calls need no file access.
  static const std::string text = readWholeFile(VEXO_SOURCE_DIR "/tests/cloud_manager/support/fake_cloud_server.py");
  return text;
}

std::vector<nlohmann::json> FakeCloudServer::requests() const {
  std::vector<nlohmann::json> lines;
  std::ifstream in(logPath_);
  // With exceptions off, a malformed line becomes a discarded value instead of throwing.
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line, nullptr, false));
  return lines;
}

int refusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  // Port 0 lets the kernel choose; getsockname then tells which. On failure the result stays 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

std::string base64Decode(const std::string& text) {
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t padding = 0;
  // EVP_DecodeBlock counts padding as decoded bytes: "TQ==" gives 3, less 2 for the signs, leaving
  // "M".
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
  bytes.resize(static_cast<size_t>(n) - padding);
  return bytes;
}
