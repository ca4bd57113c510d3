// Paging reports and quarantined files out to the management server over TLS, both ends in
// this process, first over a connected socket pair, then over a TCP connection on 127.0.0.1
// (the agent's end with the daemon's socket options): 100,000 reports through the narrow
// (5005) and the full (5106) layout, and 100 MiB of quarantined files through 5018.
//
// Goals: every report reply built and sent in under 10 ms, so the connection's 100 ms pause per
// packet stays the only limit on paging; quarantine bytes at 100 MB/s or more, with the peak
// memory flat in the file size (the files go out in 64 KiB pieces). A plain program: it prints
// its own figures.
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "management/ManagementPacket.h"
#include "management/ManagementSession.h"
#include "management/ReportTransfer.h"
#include "management/ServerConnection.h"
#include "management/support/ManagementTestSupport.h"
#include "transfer/ExactTransfer.h"
#include "settings/QuarantineEntry.h"
#include "settings/ReportDatabase.h"
#include "settings/SettingsDatabase.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReports = 100000;
constexpr int kQuarantineFiles = 10;
constexpr std::int64_t kQuarantineFileSize = 10 << 20;

long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::int32_t readInt32(const std::string& bytes, std::size_t at) {
  std::int32_t value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// The id of the last record of a report reply and the number of records in it.
std::pair<std::int32_t, int> walkRecords(const std::string& body, std::int16_t type) {
  const int fields = type == 5106 ? 40 : 7;
  const std::size_t integer = type == 5005 ? 4 : 8;
  std::int32_t lastId = 0;
  int count = 0;
  for (std::size_t at = 0; at < body.size(); ++count) {
    lastId = readInt32(body, at);
    at += 16 + fields * integer;
    const auto skipText = [&] { at += 4 + 2 * static_cast<std::size_t>(readInt32(body, at)); };
    for (int n = 0; n < fields; ++n) skipText();
    if (type != 5005) {
      skipText();
      at += 22;
      skipText();
    }
  }
  return {lastId, count};
}

// The server's side reads as a peer program would: waiting in poll, not in fixed pauses.
void serverReads(TlsPair& tls, void* buffer, std::int64_t count) {
  auto* bytes = static_cast<char*>(buffer);
  for (std::int64_t done = 0; done < count;) {
    const int got = SSL_read(tls.server, bytes + done, static_cast<int>(std::min<std::int64_t>(count - done, 1 << 20)));
    if (got > 0) {
      done += got;
      continue;
    }
    const int error = SSL_get_error(tls.server, got);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return;
    pollfd wait{tls.serverFd, POLLIN, 0};
    poll(&wait, 1, 1000);
  }
}

// Runs the packet's handler on the client end while the server end sends the request and reads
// the reply header; the body (or its bytes, discarded) follows through `readBody`.
template <typename ReadBody>
double request(TlsPair& tls, std::int16_t type, std::int32_t afterId, ReadBody readBody) {
  const std::int32_t words[2] = {afterId, -1};
  tls.serverSends(std::string(reinterpret_cast<const char*>(words), sizeof words));
  const auto begin = Clock::now();
  std::thread handler([&] { findPacketHandler(type)(tls.client, makePacketHeader(type, sizeof words)); });
  ManagementPacketHeader header{};
  serverReads(tls, &header, sizeof header);
  readBody(header);
  handler.join();
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

void pageReports(TlsPair& tls, std::int16_t type, const char* link) {
  std::int32_t afterId = 0;
  int records = 0;
  int replies = 0;
  double slowest = 0, total = 0, slowestBuild = 0, totalBuild = 0;
  std::string body;
  for (;;) {
    const auto built = Clock::now();
    buildReportReply(afterId, -1, type);
    const double buildMs = std::chrono::duration<double, std::milli>(Clock::now() - built).count();
    const double ms = request(tls, type, afterId, [&](const ManagementPacketHeader& header) {
      body.resize(static_cast<std::size_t>(header.length));
      serverReads(tls, body.data(), header.length);
    });
    if (body.empty()) break;
    const auto [lastId, count] = walkRecords(body, type);
    afterId = lastId;
    records += count;
    ++replies;
    slowest = std::max(slowest, ms);
    total += ms;
    slowestBuild = std::max(slowestBuild, buildMs);
    totalBuild += buildMs;
  }
  std::printf(
      "%s %d: %d reports in %d replies; built %.2f ms mean, %.2f ms slowest (goal: under 10 ms);"
      " built and sent %.2f ms mean, %.2f ms slowest, %.0f records/s\n",
      link, type, records, replies, totalBuild / replies, slowestBuild, total / replies, slowest,
      records / (total / 1000));
}

// 5018 over the whole quarantine, its bytes read as the server would and dropped.
void sendQuarantine(TlsPair& tls, const char* link) {
  const long rssBefore = peakRssKiB();
  std::int64_t received = 0;
  const double ms = request(tls, 5018, 0, [&](const ManagementPacketHeader& header) {
    std::vector<char> piece(1 << 16);
    for (int entry = 0; entry < header.length; ++entry) {
      char record[1172];
      serverReads(tls, record, sizeof record);
      received += sizeof record;
      for (std::int64_t left = readInt32(std::string(record, 8), 4); left > 0;) {
        const auto wanted = static_cast<std::int32_t>(std::min<std::int64_t>(left, piece.size()));
        serverReads(tls, piece.data(), wanted);
        left -= wanted;
        received += wanted;
      }
    }
  });
  std::printf(
      "%s 5018: %lld bytes of %d entries in %.0f ms, %.0f MB/s (goal: 100 MB/s or more);"
      " peak RSS %ld KiB before, %ld KiB after (goal: flat in the %lld MiB sent)\n",
      link, static_cast<long long>(received), kQuarantineFiles, ms, received / (ms / 1000) / 1e6, rssBefore,
      peakRssKiB(), static_cast<long long>(kQuarantineFiles * kQuarantineFileSize >> 20));
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line + "\n";
}

}  // namespace

int main() {
  const std::filesystem::path directory = std::filesystem::temp_directory_path() / "vexo-bench-management";
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory / "quarantine");
  std::filesystem::create_directories(directory / "certificates");
  const std::string problem = makeTestCertificates((directory / "certificates").string());
  if (!problem.empty()) {
    std::fprintf(stderr, "certificates: %s\n", problem.c_str());
    return 1;
  }
  dataDirectory = fromUtf8(directory.string() + "/");
  SettingsDatabase::instance()->open((directory / "vexo_001.dat").string());
  ReportDatabase::instance()->open((directory / "vexo_002.dat").string());

  ReportRecord record;
  record.type = 1;
  record.w[1] = L"/home/user/Downloads/some-archive-2026/installer-setup-x64.exe";
  record.w[2] = L"Trojan.Generic.Test";
  record.w[3] = L"root";
  record.consoleUsername = L"user";
  record.hddSerial = "WD-WCC4N1234567";
  for (int done = 0; done < kReports;) {
    ReportDatabase::Batch batch(ReportDatabase::instance());
    for (int n = 0; n < 10000; ++n, ++done) {
      record.i[1] = done;
      ReportDatabase::instance()->insert(record, true);
    }
  }
  std::string content(1 << 20, '\0');
  for (std::size_t n = 0; n < content.size(); ++n) content[n] = static_cast<char>(n * 13);
  for (int file = 0; file < kQuarantineFiles; ++file) {
    const std::string name = "copy" + std::to_string(file) + ".qrn";
    std::ofstream out(directory / "quarantine" / name, std::ios::binary);
    for (std::int64_t written = 0; written < kQuarantineFileSize; written += static_cast<std::int64_t>(content.size()))
      out << content;
    QuarantineEntry entry;
    entry.filename = L"file" + std::to_wstring(file) + L".exe";
    entry.originalLocation = L"/home/user/" + entry.filename;
    entry.curname = fromUtf8(name);
    entry.filesize = static_cast<std::int32_t>(kQuarantineFileSize);
    entry.malwareName = L"Test.Malware";
    SettingsDatabase::instance()->addQuarantineEntry(entry);
  }
  std::printf("load average at the start: %s", loadAverage().c_str());
  for (const auto link : {TlsPair::Link::SocketPair, TlsPair::Link::TcpLoopback}) {
    TlsPair tls((directory / "certificates").string(), link);
    const char* name = link == TlsPair::Link::SocketPair ? "socket pair" : "TCP loopback";
    if (link == TlsPair::Link::TcpLoopback) {
      setManagementSocketOptions(tls.clientFd);  // the agent's end, as the daemon sets it
    } else {
      // A loopback TCP connection grows its buffers to megabytes; give the socket pair the same.
      const int buffer = 4 << 20;
      for (const int fd : {tls.clientFd, tls.serverFd}) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
      }
    }
    pageReports(tls, 5005, name);
    pageReports(tls, 5106, name);
    sendQuarantine(tls, name);
  }
  std::printf("load average at the end: %s", loadAverage().c_str());

  ReportDatabase::instance()->finalize();
  SettingsDatabase::instance()->close();
  std::filesystem::remove_all(directory);
  return 0;
}
