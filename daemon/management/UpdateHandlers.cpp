/*
 * Takes bundles and patches sent by the management server, writes each body to a file in the data
 * directory and puts the result in place of the installed bundle. The packet handlers differ in
 * where the length comes from and which apply function they choose; receiveUpdateFile does the
 * receiving and removes the file afterwards. Both apply functions end in installUpdateFile, and
 * only a successful rename leads to reloadAndReport. The handlers' return value speaks of the
 * connection alone: 0 does not mean that an update was installed.
 */
#include "management/UpdateHandlers.h"

#include "foundation/Log.h"
#include "foundation/Portability.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "transfer/ExactTransfer.h"
#include "service/SignatureReload.h"
#include "settings/ReportDatabase.h"
#include "settings/SettingsDatabase.h"
#include "signatures/SignatureBundle.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

// The text is cut at 1023 characters plus the terminator, so a long path shortens the line instead
// of overrunning the buffer.
void logUpdateLine(const char* level, const char* format, ...) {
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  std::fprintf(stderr, "%s | %s | %s\n", logTimestamp(), level, text);
}

std::string inDataDirectory(const wchar_t* name) { return pathFromWide(dataDirectory + name); }

bool installUpdateFile(const std::string& from, const std::string& to) {
  const int result =
      updateHooks().rename ? updateHooks().rename(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str());
  if (result != 0) logUpdateLine("ERROR", "Could not install %s", to.c_str());
  return result == 0;
}

namespace {

// The hook runs before open, so that whatever it sets on the bundle already holds when the file is
// read.
bool openBundle(SignatureBundle& bundle, const std::string& path) {
  if (updateHooks().prepareBundle) updateHooks().prepareBundle(bundle);
  return bundle.open(pathToWide(path));
}

void reloadAndReport() {
  if (updateHooks().reload)
    updateHooks().reload();
  else
    reloadSignatures();
  ReportDatabase::instance()->reportUpdate(L"SYSTEM", 1);
}

// Streams a body of `length` bytes into the named file and hands it to `apply`; the file is
// deleted afterwards whatever happened. 1 when the stream is out of step.
int receiveUpdateFile(SSL* tls, std::int64_t length, const std::string& path, void (*apply)(const std::wstring&)) {
  // Lengths from 0 to 0x7FFFFFFF pass. Outside that range no file is created, and the result is 1
  // because the body is still unread on the connection.
  if (length < 0 || length > kMaxUpdateBody) {
    receiveBodyToFile(tls, length, -1, kMaxUpdateBody);  // refuses it unread, with a log line
    return 1;
  }
  // O_TRUNC drops what an interrupted earlier transfer left under this name, and mode 0600 keeps a
  // newly created file to the daemon's own account.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const BodyRead read = receiveBodyToFile(tls, length, fd, kMaxUpdateBody);
  if (fd >= 0) {
    if (read == BodyRead::Complete && ::fsync(fd) != 0) logUpdateLine("ERROR", "Could not write %s", path.c_str());
    ::close(fd);
  }
  if (read == BodyRead::Complete)
    apply(pathToWide(path));
  else if (read == BodyRead::Unwritten)
    logUpdateLine("ERROR", "Could not write %s", path.c_str());
  ::unlink(path.c_str());
  // Unwritten counts as 0 too: the trouble was with the local file, not with the position in the
  // stream, so the next packet can still be read.
  return read == BodyRead::Complete || read == BodyRead::Unwritten ? 0 : 1;
}

}  // namespace

UpdateHooks& updateHooks() {
  static UpdateHooks hooks;
  return hooks;
}

void applyFullUpdate(const std::wstring& widePath) {
  const std::string path = pathFromWide(widePath);
  logUpdateLine("INFO ", "Full update from %s", path.c_str());
  std::uint32_t fts = 0, fv1 = 0, fv2 = 0;
  {
    // The inner scope ends the bundle's life before the pause and the rename; only the header
    // words outlive it.
    SignatureBundle received;
    if (!openBundle(received, path)) {
      logUpdateLine("ERROR", "Open bundle failed!");
      return;
    }
    received.headerWords(&fts, &fv1, &fv2);
    received.close();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(updateHooks().pauseMilliseconds));

  const std::string installed = inDataDirectory(L"vexo_003.dat");
  std::uint32_t installedFts = 0, installedFv1 = 0, installedFv2 = 0;
  // Only the first header word decides. With 500 installed, a received 499 is old, 500 is the same
  // and 501 goes in. When the installed header cannot be read there is nothing to compare, and the
  // received bundle goes in whatever its number.
  if (!SignatureBundle::peekHeader(pathToWide(installed), &installedFts, &installedFv1, &installedFv2)) {
    logUpdateLine("INFO ", "Could not get info from current bundle, replacing with new bundle!");
  } else if (fts < installedFts) {
    logUpdateLine("INFO ", "Received file is old");
    return;
  } else if (fts == installedFts) {
    logUpdateLine("INFO ", "Same file received");
    return;
  }
  if (installUpdateFile(path, installed)) reloadAndReport();
}

void applyPatchUpdate(const std::wstring& widePath) {
  const std::string path = pathFromWide(widePath);
  logUpdateLine("INFO ", "Patch update from %s", path.c_str());
  const std::string installed = inDataDirectory(L"vexo_003.dat");
  // The patch works on this copy, so a failure midway leaves the installed bundle untouched. A
  // leftover copy is removed first, or a failed copy could let the patch run on stale content.
  const std::string work = inDataDirectory(L"vexo_103_2.dat");
  ::unlink(work.c_str());
  // A copy that fails leaves no work file, and the patch then has no bundle to open.
  copyFileWithProgress(installed, work, true, nullptr, nullptr);

  bool installedNew = false;
  SignatureBundle bundle;
  if (openBundle(bundle, work)) {
    const bool patched = bundle.applyPatch(widePath);
    // Closed before the rename, so the bundle object is done with the work file when that becomes
    // the installed one.
    bundle.close();
    if (!patched)
      logUpdateLine("ERROR", "Patch failed");
    else
      installedNew = installUpdateFile(work, installed);
  }
  ::unlink(work.c_str());
  if (installedNew) reloadAndReport();
}

int handleFullUpdatePacket(SSL* tls, ManagementPacketHeader header) {
  return receiveUpdateFile(tls, header.length, inDataDirectory(L"vexo_101.dat"), applyFullUpdate);
}

int handlePatchUpdatePacket(SSL* tls, ManagementPacketHeader header) {
  return receiveUpdateFile(tls, header.length, inDataDirectory(L"vexo_103.dat"), applyPatchUpdate);
}

int handleSignatureUpdatePacket(SSL* tls, ManagementPacketHeader) {
  SignatureUpdateDescriptor descriptor;
  // The body's length and kind are known only from these 208 bytes. After a short read or an
  // unknown kind the body cannot be placed, hence 1.
  if (sslReceiveExactly(tls, &descriptor, sizeof descriptor, kBodyIdleSeconds) != sizeof descriptor) return 1;
  if (descriptor.kind != 1 && descriptor.kind != 2) return 1;
  // A signature that fills all 100 bytes has no terminator; strnlen stops at the field's end.
  const std::string signature(descriptor.signature, strnlen(descriptor.signature, sizeof descriptor.signature));
  SettingsDatabase::instance()->setString("private.managedSignature", signature, true);
  // The unsigned size widens to 64 bits, so 0x80000000 arrives as 2147483648, over the limit, and
  // not as a negative number.
  return receiveUpdateFile(tls, descriptor.size, inDataDirectory(L"vexo_103.dat"),
                           descriptor.kind == 1 ? applyFullUpdate : applyPatchUpdate);
}
