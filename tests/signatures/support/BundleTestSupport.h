#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/TempDir.h"

// Shared pieces of the bundle tests: keys made with the openssl command once per test program,
// key records certified by the test master key, trace capture, and raw bundle bodies for
// damaged-file cases.

// A private directory removed with its contents.
using BundleTempDir = TempDir;

struct TestKeys {
  std::string masterPem;   // private, never leaves the test directory
  std::string masterDer;   // public SubjectPublicKeyInfo, what the reader trusts
  std::string signingPem;  // private signing key
  std::string signingPubPem;
  std::string recordPath;  // key record for goal "AVSG"
  std::vector<uint8_t> record;
  std::string otherMasterDer;  // a second master key nobody certified with
};

// Generated on the first call (two or three RSA keys of 2048 bits).
const TestKeys& testKeys();

// A signing-key record for the signing key: goal, expiry, DER key and the certificate made by
// `openssl dgst -sha1 -sign` with the signer PEM (the test master unless another is given).
std::vector<uint8_t> makeKeyRecord(const std::string& goal, uint32_t expiry = 2000000000u,
                                   const std::string& certifierPem = "");

// Runs a shell command; returns its exit status.
int runCommand(const std::string& command);

std::vector<uint8_t> readFileBytes(const std::string& path);
bool writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Makes trace lines go to standard error (trace document in a private data directory) and
// captures them between start() and stop().
class TraceCapture {
 public:
  void start();
  std::string stop();

 private:
  BundleTempDir dataDir_;
};

// A bundle file around a plain entry body (everything from offset 25 to the terminator, as
// the caller wrote it): header, the body scrambled with the default key, and a SHA-1 trailer
// over hashedLength plain bytes (the whole body when negative).
std::vector<uint8_t> rawUnsignedBundle(const std::vector<uint8_t>& body, long hashedLength = -1, uint32_t fts = 1,
                                       uint32_t fv1 = 2, uint32_t fv2 = 3);

void appendLe32(std::vector<uint8_t>& out, uint32_t value);
// Name length, name and chunk count of an entry header.
void appendEntryHead(std::vector<uint8_t>& out, const std::string& name, uint32_t chunkCount);
