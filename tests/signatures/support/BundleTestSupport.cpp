/*
 * Builds the inputs of the bundle tests: RSA keys, certified key records and raw bundle files,
 * with the openssl command doing the key work. testKeys() makes or finds the shared key set and
 * calls makeKeyRecord(), which calls testKeys() again for the paths, so the two depend on the
 * order inside testKeys(). rawUnsignedBundle() assembles a file byte by byte, so a test can hand
 * it a damaged body. The little-endian helpers serve both the records and the raw bodies.
 */
#include "common/BoundedCommand.h"
#include "signatures/support/BundleTestSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/TraceCapture.h"
#include "foundation/Log.h"
#include "foundation/ServiceValues.h"
#include "foundation/Sha1Digest.h"
#include "foundation/TextEncoding.h"
#include "signatures/BundleKeys.h"
#include "signatures/BundleScrambler.h"

// WEXITSTATUS has a meaning only after a normal exit. A command ended by a signal gives -1, which
// no exit status (0 to 255) can equal.
int runCommand(const std::string& command) {
  const int status = runBounded(command);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Lowest byte first: 2000000000 is 0x77359400 and is appended as 00 94 35 77.
void appendLe32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The stored length counts the terminating zero: "a.db" gives length 5, the four letters, a 0 byte
// and then the chunk count, 13 bytes in all.
void appendEntryHead(std::vector<uint8_t>& out, const std::string& name, uint32_t chunkCount) {
  appendLe32(out, static_cast<uint32_t>(name.size() + 1));
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  appendLe32(out, chunkCount);
}

namespace {

// Scratch files of this process (certificate inputs and outputs).
BundleTempDir& scratchDir() {
  static BundleTempDir dir;
  return dir;
}

// Keeps a path with spaces one shell word. A path holding a single quote would end the quoting
// early.
std::string quote(const std::string& path) { return "'" + path + "'"; }

bool makeRsaKey(const std::string& pem, const std::string& der) {
  return runCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + quote(pem) +
                    " 2>/dev/null") == 0 &&
         runCommand("openssl pkey -in " + quote(pem) + " -pubout -outform DER -out " + quote(der) + " 2>/dev/null") ==
             0;
}

}  // namespace

std::vector<uint8_t> makeKeyRecord(const std::string& goal, uint32_t expiry, const std::string& certifierPem) {
  const TestKeys& keys = testKeys();
  const BundleTempDir& dir = scratchDir();
  // TestKeys has no field for signing.der, so its directory is taken from the path of signing.pem
  // beside it.
  const std::string keyDir = keys.signingPem.substr(0, keys.signingPem.rfind('/'));
  const std::vector<uint8_t> der = readFileBytes(keyDir + "/signing.der");
  std::vector<uint8_t> certified(goal.begin(), goal.end());
  // The goal field is exactly 4 bytes: a shorter goal is padded with zeros, a longer one cut.
  certified.resize(4, 0);
  appendLe32(certified, expiry);
  certified.insert(certified.end(), der.begin(), der.end());
  // Every call reuses these two names and overwrites them, so calls must not overlap.
  const std::string input = dir.file("certified.bin");
  const std::string signature = dir.file("certificate.sig");
  writeFileBytes(input, certified);
  const std::string signer = certifierPem.empty() ? keys.masterPem : certifierPem;
  if (runCommand("openssl dgst -sha1 -sign " + quote(signer) + " -out " + quote(signature) + " " + quote(input)) != 0)
    return {};
  const std::vector<uint8_t> certificate = readFileBytes(signature);
  // The first 8 bytes are goal and expiry. The signature covers goal, expiry and DER key without
  // the length fields, so those are put in only here. A 294-byte key with a 256-byte signature
  // makes a record of 8 + 4 + 294 + 4 + 256 = 566 bytes.
  std::vector<uint8_t> record(certified.begin(), certified.begin() + 8);
  appendLe32(record, static_cast<uint32_t>(der.size()));
  record.insert(record.end(), der.begin(), der.end());
  appendLe32(record, static_cast<uint32_t>(certificate.size()));
  record.insert(record.end(), certificate.begin(), certificate.end());
  return record;
}

// The keys are made once per build tree and shared by every test process: a process makes a
// complete set in a directory of its own and renames it into place; when another process got
// there first, its set is used.
const TestKeys& testKeys() {
  static TestKeys keys;
  static bool made = false;
  if (made) return keys;
  // Set before the work because makeKeyRecord() below calls testKeys() again; set later, that call
  // would start a second key set and recurse without end. The inner call gets the paths that
  // fill(fresh) has already stored.
  made = true;
  const std::string shared = std::string(VEXO_BINARY_DIR) + "/tests/signature-test-keys";
  const auto fill = [&](const std::string& dir) {
    keys.masterPem = dir + "/master.pem";
    keys.masterDer = dir + "/master.der";
    keys.signingPem = dir + "/signing.pem";
    keys.signingPubPem = dir + "/signing.pub.pem";
    keys.otherMasterDer = dir + "/other.der";
    keys.recordPath = dir + "/signing.record";
  };
  if (!std::filesystem::exists(shared + "/complete")) {
    // The private directory lies beside the shared one, since rename() works only within one file
    // system.
    std::string pattern = shared + ".XXXXXX";
    const char* made = mkdtemp(pattern.data());
    // An empty path would put the keys into the machine's root.
    if (made == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    const std::string fresh = made;
    fill(fresh);
    EXPECT_TRUE(makeRsaKey(keys.masterPem, keys.masterDer));
    EXPECT_TRUE(makeRsaKey(keys.signingPem, fresh + "/signing.der"));
    EXPECT_TRUE(makeRsaKey(fresh + "/other.pem", keys.otherMasterDer));
    EXPECT_EQ(runCommand("openssl pkey -in " + quote(keys.signingPem) + " -pubout -out " + quote(keys.signingPubPem) +
                         " 2>/dev/null"),
              0);
    keys.record = makeKeyRecord("AVSG");
    writeFileBytes(keys.recordPath, keys.record);
    // The marker is written last, just before the rename, so its presence under the shared name
    // tells that the set before it was finished.
    writeFileBytes(fresh + "/complete", {});
    std::error_code error;
    std::filesystem::rename(fresh, shared, error);
    if (error) std::filesystem::remove_all(fresh, error);
  }
  // Paths and record are taken from the shared directory whoever won the rename; the record in
  // memory may belong to a set just deleted.
  fill(shared);
  keys.record = readFileBytes(keys.recordPath);
  return keys;
}

void TraceCapture::start() { startTraceCapture(dataDir_.path()); }

std::string TraceCapture::stop() { return stopTraceCapture(dataDir_.path()); }

std::vector<uint8_t> rawUnsignedBundle(const std::vector<uint8_t>& body, long hashedLength, uint32_t fts, uint32_t fv1,
                                       uint32_t fv2) {
  std::vector<uint8_t> file = {'V', 'L', 'B', 'U', 'N', 'D', 'L', 'E', '!', '\r', '\n', 0, 1};
  appendLe32(file, fts);
  appendLe32(file, fv1);
  appendLe32(file, fv2);
  uint8_t digest[20];
  // A hashedLength of zero or more must not exceed body.size(), because the digest reads straight
  // from body.
  const size_t hashed = hashedLength < 0 ? body.size() : static_cast<size_t>(hashedLength);
  sha1Digest(digest, body.data(), static_cast<int32_t>(hashed));
  std::vector<uint8_t> scrambled = body;
  BundleScrambler scrambler;
  const auto& key = defaultBundleScrambleKey();
  scrambler.setKey(key.data(), key.size());
  // 25 is the body's offset in the file: 13 signature bytes plus three 4-byte words. The digest
  // was taken over the plain body, and is appended unscrambled.
  scrambler.apply(scrambled.data(), scrambled.size(), 25);
  file.insert(file.end(), scrambled.begin(), scrambled.end());
  file.insert(file.end(), digest, digest + 20);
  return file;
}
