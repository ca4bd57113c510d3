#pragma once

#include <cstdint>
#include <string>

#include "scanner/archives/ArchiveListing.h"

// Operation kinds of a request; they only name the operation, the command is element 1 of the
// argument vector.
constexpr int32_t kArchiveKindDelete = 2;
constexpr int32_t kArchiveKindExtract = 4;
constexpr int32_t kArchiveKindList = 6;
constexpr int32_t kArchiveKindCompress = 7;

// Exit codes of the archive engine.
constexpr int32_t kArchiveOk = 0;
constexpr int32_t kArchiveWarning = 1;     // done, but some input files could not be read
constexpr int32_t kArchiveFatal = 2;       // not an archive, data/read/write error, refused
constexpr int32_t kArchiveBadCommand = 7;  // the argument vector was not accepted
constexpr int32_t kArchiveNoMemory = 8;
constexpr int32_t kArchiveStopped = 255;  // a password would be needed; none is ever given
constexpr int32_t kArchiveEFail = static_cast<int32_t>(0x80004005u);

// One call of the archive engine, as a command line would give it.
struct ArchiveToolRequest {
  char** arguments = nullptr;  // element 0 is the operation's label
  int32_t argumentCount = 0;
  int32_t kind = 0;
  ArchiveListing* resultText = nullptr;  // receives a listing's outcome; null otherwise
  uint8_t consoleOutput = 0;
  // Receives the bytes an extraction wrote.
  uint64_t writtenBytes = 0;
  // Receive what an extraction (or a listing that could not read an archive it found) left out,
  // and whether it stopped at its byte budget (see ArchiveOutcome).
  std::string incomplete;
  bool bytesExhausted = false;
  // Receives whether the names themselves would need a password (see ArchiveOutcome).
  bool namesEncrypted = false;
};

// Runs one request in this process; the engine's exit code, or kArchiveEFail for a null
// request. The archive helper's entry point.
int32_t ArchiveToolMain(ArchiveToolRequest* request);
