/*
 * Gives the management tests their shared databases, a scripted server in a child process and a
 * way to run one packet handler. The databases are process-wide instances, opened once per suite
 * in a temporary directory and closed before it is removed. The fake server reports through files:
 * a port file at the start, then an event log that events() reads again on each call and
 * waitForEvent() polls.
 */
#include "management/support/ManagementTestSupport.h"

#include "common/ProgramTools.h"
#include "common/TempDir.h"
#include "management/ServerConnection.h"
#include "settings/ReportDatabase.h"
#include "settings/SettingsDatabase.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// A plain pointer because the suite's setup and teardown are static; it is set only between the
// two.
TempDir* suiteDatabases = nullptr;
}  // namespace

void ManagementDatabaseSuite::SetUpTestSuite() {
  CertificateSuite::SetUpTestSuite();
  // The directory has to exist before the databases are opened in it and outlive them.
  suiteDatabases = new TempDir;
  SettingsDatabase::instance()->open(suiteDatabases->file("vexo_001.dat"));
  ReportDatabase::instance()->open(suiteDatabases->file("vexo_002.dat"));
  ASSERT_TRUE(SettingsDatabase::instance()->isOpen());
  ASSERT_TRUE(ReportDatabase::instance()->isOpen());
}

void ManagementDatabaseSuite::TearDownTestSuite() {
  // Undoes the setup in reverse: both databases are closed before their directory is deleted.
  ReportDatabase::instance()->finalize();
  SettingsDatabase::instance()->close();
  delete suiteDatabases;
  suiteDatabases = nullptr;
  CertificateSuite::TearDownTestSuite();
}

FakeManagementServer::FakeManagementServer(const std::string& directory, const std::string& certificate,
                                           const std::string& key, const std::string& scriptsJson, bool plain) {
  const std::string portFile = directory + "/server.port";
  eventsPath_ = directory + "/server.events";
  // Files left by an earlier server in the same directory would otherwise show an old port or old
  // events.
  std::remove(portFile.c_str());
  std::remove(eventsPath_.c_str());
  std::vector<std::string> arguments = {"--port-file", portFile, "--events", eventsPath_, "--scripts", scriptsJson};
  // A plain server gets no certificate arguments; the certificate and key given are then ignored.
  if (plain) {
    arguments.push_back("--plain");
  } else {
    arguments.insert(arguments.end(), {"--cert", certificate, "--key", key});
  }
  peer_.start(script(), arguments, portFile, "fake management server");
}

const std::string& FakeManagementServer::script() {
  // Read once, on the first call; later calls return the kept text without touching the file.
  static const std::string text = readWholeFile(VEXO_SOURCE_DIR "/tests/management/support/fake_management_server.py");
  return text;
}

FakeManagementServer::~FakeManagementServer() = default;

// A log that doesn't exist yet gives an empty list. Each line is cut after its first space, so
// "1.25 open 0" would become "open 0"; a line without a space is kept whole.
std::vector<std::string> FakeManagementServer::events() const {
  std::vector<std::string> lines;
  std::ifstream in(eventsPath_);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return lines;
}

// Checks at least once, even for 0 seconds, then every 20 ms. Events logged before the call count
// too, so a repeated event needs a more specific prefix.
bool FakeManagementServer::waitForEvent(const std::string& prefix, double seconds) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    for (const std::string& line : events())
      if (line.rfind(prefix, 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

std::string packetHeaderBytes(std::int16_t type, std::int32_t length) {
  const ManagementPacketHeader header = makePacketHeader(type, length);
  return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

std::string exchangePacket(const std::string& certificateDirectory, std::int16_t type, std::int32_t length,
                           const std::string& body, int* result, bool closeAfterRequest,
                           const std::function<void(SSL*)>& after) {
  const ManagementPacketHandler handler = findPacketHandler(type);
  // A type without a handler fails the test and returns an empty string, leaving *result
  // untouched.
  EXPECT_NE(handler, nullptr) << "no row for " << type;
  if (handler == nullptr) return {};
  TlsPair tls(certificateDirectory);
  const ManagementPacketHeader header = makePacketHeader(type, length);
  return tls.exchange(
      body,
      [&](SSL* client) {
        // The result is kept while `after` reads from the client, so what `after` does can't
        // change the value passed on.
        const int handled = handler(client, header);
        if (after) after(client);
        return handled;
      },
      result, closeAfterRequest);
}
