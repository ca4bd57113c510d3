/*
 * Builds signed test bundles by running openssl and bundletool as commands and passing data
 * between them through files under one key folder. The first bundle written in a process triggers
 * the key set-up, and every later one reuses those keys. Each step reports failure as text and an
 * empty string means success, so callers can hand an error straight on. The hash record builder
 * stands apart: it works in memory and needs neither keys nor tools.
 */
#include "common/BoundedCommand.h"
#include "e2e/support/SignedBundle.h"

#include "foundation/Md5Digest.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace e2e {

namespace {

const std::string kKeyDir = "/opt/keys";

// Output is discarded and only a result of 0 counts as success, so callers' messages can name the
// failed step but not its cause.
bool shell(const std::string& command) { return runBounded(command + " >/dev/null 2>&1") == 0; }

// Its own reader: the benchmark compiles this file without the rest of the e2e support.
std::string readBytes(const std::string& path) {
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

bool writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

void appendLe32(std::string& out, std::uint32_t value) {
  // Lowest byte first on any host: 2000000000 is 0x77359400 and is appended as 00 94 35 77.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::string bundleTool() {
  // Inside the tests' private namespace the build tree may be hidden (under /tmp); the
  // namespace set-up stages a copy.
  if (access("/opt/e2e/bundletool", X_OK) == 0) return "/opt/e2e/bundletool";
  return std::string(VEXO_BINARY_DIR) + "/tools/bundletool/bundletool";
}

}  // namespace

std::string stageSigningKeys() {
  // The static keeps the first outcome, a failure included: later calls return the same text and
  // do not try again.
  static std::string result = [] {
    std::filesystem::create_directories(kKeyDir);
    std::filesystem::create_directories("/opt/quorvex/keys");
    for (const char* name : {"master", "signing"}) {
      const std::string pem = kKeyDir + "/" + name + ".pem";
      if (!shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + pem) ||
          !shell("openssl pkey -in " + pem + " -pubout -outform DER -out " + kKeyDir + "/" + name + ".der"))
        return std::string("openssl could not make the ") + name + " key";
    }
    // Each process makes a new key pair, so a public key left by an earlier run must be replaced
    // or verification would use the wrong master.
    std::filesystem::copy_file(kKeyDir + "/master.der", "/opt/quorvex/keys/master.der",
                               std::filesystem::copy_options::overwrite_existing);
    // The signing key's record: goal, expiry, the key, and the master's word on all three.
    const std::string der = readBytes(kKeyDir + "/signing.der");
    std::string certified = "AVSG";
    appendLe32(certified, 2000000000u);
    certified += der;
    writeBytes(kKeyDir + "/certified.bin", certified);
    if (!shell("openssl dgst -sha1 -sign " + kKeyDir + "/master.pem -out " + kKeyDir + "/certificate.sig " + kKeyDir +
               "/certified.bin"))
      return std::string("openssl could not certify the signing key");
    const std::string certificate = readBytes(kKeyDir + "/certificate.sig");
    // The first eight bytes are the four-letter goal and the four-byte expiry. The record cannot
    // simply extend the certified bytes, because it puts a length before the key that the
    // signature does not cover.
    std::string record = certified.substr(0, 8);
    appendLe32(record, static_cast<std::uint32_t>(der.size()));
    record += der;
    appendLe32(record, static_cast<std::uint32_t>(certificate.size()));
    record += certificate;
    if (!writeBytes(kKeyDir + "/signing.record", record)) return std::string("cannot write the key record");
    return std::string();
  }();
  return result;
}

std::string writeSignedBundle(const std::string& path, std::uint32_t fts, std::uint32_t fv1, std::uint32_t fv2,
                              const std::vector<std::pair<std::string, std::string>>& entries) {
  const std::string keys = stageSigningKeys();
  if (!keys.empty()) return keys;
  const std::string work = kKeyDir + "/entries";
  // Every call clears and refills this one folder, so calls must not overlap.
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  std::string command = bundleTool() + " create " + work + "/unsigned.dat " + std::to_string(fts) + " " +
                        std::to_string(fv1) + " " + std::to_string(fv2);
  int index = 0;
  for (const auto& [name, bytes] : entries) {
    // Files are numbered 0, 1, 2 and so on, so an entry name never has to serve as a file name. It
    // still sits inside single quotes in the command and must not contain one.
    const std::string file = work + "/" + std::to_string(index++);
    writeBytes(file, bytes);
    command += " '" + name + "=" + file + "'";
  }
  if (!shell(command)) return "bundletool create failed: " + command;
  if (!shell(bundleTool() + " sign " + work + "/unsigned.dat '" + path + "' " + kKeyDir + "/signing.pem " + kKeyDir +
             "/signing.record"))
    return "bundletool sign failed";
  if (!shell(bundleTool() + " verify '" + path + "' --master /opt/quorvex/keys/master.der"))
    return "the signed bundle does not verify";
  return {};
}

// Does not stage keys itself: the master key must already be installed, as it is once
// writeSignedBundle has succeeded.
std::string writeSignedPatch(const std::string& from, const std::string& to, const std::string& patch) {
  if (!shell(bundleTool() + " mkpatch '" + from + "' '" + to + "' '" + patch +
             "' --master /opt/quorvex/keys/master.der"))
    return "bundletool mkpatch failed";
  return {};
}

std::string hashRecordWithTag(const std::string& name, const std::string& tag, const std::string& content) {
  std::uint8_t digest[16];
  md5Digest(digest, content.data(), static_cast<std::int32_t>(content.size()));
  std::string record;
  // Name and tag lengths take one byte each, so both must stay within 255 characters. A
  // 4-character name with a 3-character tag gives 1+4+1+3+4+16 = 29 bytes, whatever the content's
  // size.
  record.push_back(static_cast<char>(name.size()));
  record += name;
  record.push_back(static_cast<char>(tag.size()));
  record += tag;
  appendLe32(record, static_cast<std::uint32_t>(content.size()));
  record.append(reinterpret_cast<const char*>(digest), sizeof digest);
  return record;
}

}  // namespace e2e
