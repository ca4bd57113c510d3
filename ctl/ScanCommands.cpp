/*
 * Runs manual scans and prints the daemon's version, signature and status information.
 * runScanCommand builds an absolute path, sends one request and passes each streamed record to
 * printScanProgress until the end record, whose totals close the normal output. The show functions
 * each make single request-and-reply exchanges instead. Replies are references into a buffer that
 * the next exchange reuses, so values needed later must be copied first, as showStatus does.
 */
#include "ctl/ScanCommands.h"

#include "ctl/ControlClient.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Requires something after the "./", so a bare "./" is left as it is and never stripped to an
// empty string.
bool startsWithDotSlash(const char* text) { return std::strlen(text) > 2 && text[0] == '.' && text[1] == '/'; }

}  // namespace

// Returns an absolute path, or an empty string when it won't fit the request. An absolute argument
// is used unchanged. Otherwise one leading "./" is dropped: "/home/a" and "./b.txt" give
// "/home/a/b.txt". Any ".." and links stay unresolved.
std::string resolveScanPath(const std::string& cwd, const char* argument) {
  std::string path;
  if (argument[0] == '/') {
    path = argument;
  } else {
    path = cwd + "/" + (startsWithDotSlash(argument) ? argument + 2 : argument);
  }
  // Equality is refused too, because the terminator needs the last byte. The copy of size() + 1
  // bytes in runScanCommand depends on this.
  if (path.size() >= sizeof(ManualScanRequest::path)) return {};
  return path;
}

void runScanCommand(const char* argument, bool mailMode) {
  struct stat st;
  // lstat doesn't follow a final link, so a link whose target is gone still counts as found. Only
  // ENOENT stops here; after other errors, such as a denied directory, the request still goes to
  // the daemon.
  if (lstat(argument, &st) != 0 && errno == ENOENT) {
    std::printf(mailMode ? "ERROR::Path not found (%s)\n" : "Path not found (%s)\n", argument);
    return;
  }

  auto request = newControlRequest(kManualScanRequest);
  ManualScanRequest& scan = request->payload.manualScan;
  std::string cwd;
  // The working directory is looked up only for a relative argument, so an absolute path can be
  // scanned even where getcwd would fail.
  if (argument[0] != '/') {
    char buffer[4096];
    if (getcwd(buffer, sizeof buffer) == nullptr) {
      std::perror("getcwd");
      std::exit(1);
    }
    cwd = buffer;
  }
  const std::string path = resolveScanPath(cwd, argument);
  if (path.empty()) {
    std::fprintf(stderr, "Path too long (%s)\n", argument);
    std::exit(1);
  }
  std::memcpy(scan.path, path.c_str(), path.size() + 1);
  if (const passwd* user = getpwuid(geteuid())) {
    // strncpy adds no terminator to a name that fills the limit; the last byte is still 0 because
    // the request started zero-filled. With no passwd entry the name stays empty.
    std::strncpy(scan.userName, user->pw_name, sizeof scan.userName - 1);
  }
  scan.pid = static_cast<std::int32_t>(getpid());

  sendStreamRequest(*request);
  if (!mailMode) std::printf("\n");
  // Kept outside the loop because the end record is not printed as a file: it carries the totals
  // that are read after the loop.
  const ControlMessage* reply = nullptr;
  for (;;) {
    reply = &readStreamRecord();
    if (reply->payload.scanProgress.state == kScanStateEnd) break;
    printScanProgress(*reply, mailMode);
  }
  if (!mailMode) {
    std::printf("-----------------------------------------------------------------------\n");
    std::printf("Final scan Result: total scanned files: %d, total infected files: %d\n\n",
                reply->payload.scanProgress.totalScanned, reply->payload.scanProgress.totalInfected);
  }
}

// Prints one file's result. The normal form has a line for each result. Mail mode uses
// "::"-separated lines, prints nothing for a clean file and leaves out the percentage and the
// note.
void printScanProgress(const ControlMessage& reply, bool mailMode) {
  const ScanProgressReply& progress = reply.payload.scanProgress;
  char pathCopy[sizeof progress.path];
  char nameCopy[sizeof progress.malwareName];
  char noteCopy[sizeof progress.actionNote];
  const char* path = boundedText(progress.path, pathCopy);
  const char* name = boundedText(progress.malwareName, nameCopy);
  // A detection whose action failed says so on its own line of the output.
  const char* note = boundedText(progress.actionNote, noteCopy);

  if (!mailMode) {
    std::printf("%s : ", path);
    switch (progress.result) {
      case kScanResultClean:
        std::printf("Clean\n");
        break;
      case kScanResultNotScanned:
        std::printf("Access Denied\n");
        break;
      case kScanResultInfected:
        std::printf("Malware Detected (%d%%)", progress.percent);
        if (name[0] != '\0') std::printf(" - %s", name);
        if (note[0] != '\0') std::printf(" - %s", note);
        std::printf("\n");
        break;
      case kScanResultUnauthorized:
        std::printf("Unauthorized\n");
        break;
      default:
        std::printf("Bad Response (%d)\n", progress.result);
        break;
    }
    return;
  }

  // Only mail mode drops a leading "./" from the reported path; the normal form prints it as
  // received.
  const char* shown = startsWithDotSlash(path) ? path + 2 : path;
  switch (progress.result) {
    case kScanResultClean:
      break;
    case kScanResultNotScanned:
      std::printf("ERROR::Access Denied::%s\n", shown);
      break;
    case kScanResultInfected:
      std::printf("INFECTED::%s::%s\n", name, shown);
      break;
    case kScanResultUnauthorized:
      std::printf("ERROR::Unauthorized::%s\n", shown);
      break;
    default:
      std::printf("ERROR::Cannot Scan (%d)::%s\n", progress.result, shown);
      break;
  }
}

void showVersion() {
  auto request = newControlRequest(kVersionRequest);
  const VersionReply& reply = exchangeControlMessage(*request, false).payload.version;
  std::printf("Version: %d.%d.%d.%d%s\n", reply.version[0], reply.version[1], reply.version[2], reply.version[3], "");
}

void showBundleVersion() {
  auto request = newControlRequest(kBundleHeaderRequest);
  const BundleHeaderReply& reply = exchangeControlMessage(*request, false).payload.bundleHeader;
  // The version and time are printed only when ok is nonzero; otherwise "Fail" is the whole
  // output.
  if (reply.ok == 0) {
    std::printf("Fail\n");
    return;
  }
  const time_t stamp = static_cast<time_t>(reply.bundleTime);
  struct tm local {};
  char when[64] = "";
  if (localtime_r(&stamp, &local) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  // Each version word packs two 16-bit numbers, high half first: 0x00010002 and 0x00030004 print
  // as 1.2.3.4. If the time can't be converted, the parentheses stay empty.
  std::printf("Success, Version: %d.%d.%d.%d Timestamp: %d (%s)\n", static_cast<int>(reply.bundleVersion1 >> 16),
              static_cast<int>(reply.bundleVersion1 & 0xFFFF), static_cast<int>(reply.bundleVersion2 >> 16),
              static_cast<int>(reply.bundleVersion2 & 0xFFFF), static_cast<int>(reply.bundleTime), when);
}

void showSignatureCount() {
  auto request = newControlRequest(kSignatureCountRequest);
  std::printf("Count: %d\n", exchangeControlMessage(*request, false).payload.signatureCount.count);
}

void showStatus() {
  auto request = newControlRequest(kStatusRequest);
  // The version request below reuses the reply buffer, so keep what the status reply says.
  const StatusReply status = exchangeControlMessage(*request, false).payload.status;
  char addressCopy[sizeof status.serverAddress];
  // managed is a set of bits: bit 0 answers this line, and the warnings below test others.
  std::printf("Connected to QMS: %s\n", (status.managed & 1) ? "Yes" : "No");
  std::printf("QMS Address: %s\n", boundedText(status.serverAddress, addressCopy));
  showVersion();
  printDuration(status.systemUptime, "System Uptime");
  printDuration(status.serviceUptime, "Quorvex Service Uptime");
  printConfigTimeStamp(status.configTimeStamp);
  // Said only when protection is short of what the administrator installed.
  if (status.managed & kStatusNoSignatures)
    std::printf("Signatures: none usable, files are not scanned (see the daemon log)\n");
  else if (status.managed & kStatusSignaturesNotCurrent)
    std::printf("Signatures: not current, the installed bundle did not load (see the daemon log)\n");
  if (status.managed & kStatusGuardNotVetting)
    std::printf("On-access guard: not vetting, opens are let through unscanned (%u so far)\n",
                static_cast<unsigned>(status.guardOpensNotVetted));
  if (status.managed & kStatusDataDirectoryFull)
    std::printf("Data directory: full, quarantine copies fail (see the daemon log)\n");
}

// Hours are not folded into days: 90061 seconds print as 25:01:01, and 360000 as 100:00:00.
void printDuration(std::int32_t seconds, const char* label) {
  std::printf("%s: %02d:%02d:%02d\n", label, seconds / 3600, seconds % 3600 / 60, seconds % 60);
}

// Prints local time. Zero gets no special treatment and shows as the epoch; a failed conversion
// leaves the text empty.
void printConfigTimeStamp(std::int32_t seconds) {
  const time_t stamp = static_cast<time_t>(seconds);
  struct tm local {};
  char text[100] = "";
  if (localtime_r(&stamp, &local) != nullptr) std::strftime(text, sizeof text, "%d %b %Y %H:%M:%S", &local);
  std::printf("Last Config TimeStamp: %s\n", text);
}
