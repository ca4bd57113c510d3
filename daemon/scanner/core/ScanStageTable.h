#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "scanner/core/BufferHit.h"
#include "scanner/core/DetectionList.h"

struct FileScanRequest;
struct FileScanResult;
struct ScanReportRecord;
class SignatureDatabase;
enum class UnitSlot : int;

// The engine stages of a file scan, in the order they run.
enum class ScanStage : int {
  Pe = 0,            // PE unit ("Scanner.Scan.Type1")
  PeHeuristics,      // PE-heuristics unit, in the PE stage after the PE unit
  Script,            // script unit
  Rtf,               // RTF unit ("Scanner.Scan.TypeRTF")
  Pdf,               // PDF unit ("Scanner.Scan.Type2")
  Office,            // Office unit ("Scanner.Scan.Type7")
  ScriptHeuristics,  // script-heuristics unit ("Scanner.Scan.Type8")
  PathNames,         // path-name unit ("Scanner.Scan.TypeFNS")
  UnknownContent,    // unknown-content unit ("Scanner.Scan.Type9")
  AnyContent,        // any-content unit ("Scanner.Scan.TypeA")
  Count
};

// What a file stage is given. The stage takes its unit from the database and the inputs its
// engine needs from here.
struct FileStageInput {
  const FileScanRequest& request;
  SignatureDatabase& database;
  FileScanResult& result;
  ScanReportRecord& report;
  int descriptor;  // open read-only; the stage doesn't close it
  const std::wstring& path;
  uint32_t options;
  bool onAccess;
  int32_t level;
  const std::atomic<int32_t>& stop;
  // The file's type tags for the unknown-content stage; empty for the any-content stage.
  const std::set<std::string>& typeTags;
  // Set for the application-control pass, whose stage lists are discarded.
  bool appControl;
};

// A file stage: the engine's hits; completed is false when it saw the stop flag or couldn't
// finish. It starts true.
using FileStage = DetectionList (*)(const FileStageInput& input, bool& completed);

// A file stage as the table holds it: the engine and the place of the unit it runs. The scanner
// skips the stage when the generation has no unit there.
struct FileStageEntry {
  UnitSlot unit{};
  FileStage run = nullptr;
};

// What a script-buffer stage is given.
struct BufferStageInput {
  SignatureDatabase& database;
  const FileScanRequest& request;
  const uint8_t* buffer;
  size_t length;
  size_t cappedLength;  // the length capped at 1,000,000
  const char* displayName;
  int32_t kind;
  int32_t contentKind;
  const std::set<std::string>& typeTags;
};
// Appends its hits to list; completed as for a file stage.
using BufferStage = void (*)(const BufferStageInput& input, DetectionList& list, bool& completed);

// One {path, flag} entry of the registry-path and WMI-command units.
struct UnitPath {
  std::wstring path;
  uint8_t flag = 0;
};

// The plug-in point of the engine and parser layers, which sit above the scanner and fill the
// table once at start-up, before the first scan: each unit registers its own stage there. A null entry means that layer
// isn't there: its stage reports that nothing was found, and the operations that need it answer "not scanned".
struct ScanStageTable {
  FileStageEntry file[static_cast<int>(ScanStage::Count)] = {};

  // Script buffers: script-content heuristics, script unit, unknown- and any-content units.
  BufferStage scriptHeuristicsBuffer = nullptr;
  BufferStage scriptBuffer = nullptr;
  BufferStage unknownContentBuffer = nullptr;
  BufferStage anyContentBuffer = nullptr;

  // Buffer units. bodyList selects the e-mail body black list over the e-mail black list.
  std::vector<BufferHit> (*registryBuffer)(SignatureDatabase& database, const uint8_t* buffer, size_t length,
                                           const std::atomic<int32_t>& stop) = nullptr;
  std::vector<BufferHit> (*wmicBuffer)(SignatureDatabase& database, const uint8_t* buffer, size_t length) = nullptr;
  std::vector<BufferHit> (*signatureBuffer)(SignatureDatabase& database, const uint8_t* buffer, size_t length,
                                            bool bodyList) = nullptr;
  std::vector<UnitPath> (*registryPaths)(SignatureDatabase& database) = nullptr;
  std::vector<UnitPath> (*wmicPaths)(SignatureDatabase& database) = nullptr;
  uint32_t (*applicationControlCategoryVersion)(SignatureDatabase& database) = nullptr;

  // Application control: true when the view holds a valid PE image; fills the facts that image
  // has (subsystem only for a known optional-header magic, certificate table when present).
  struct PeFacts {
    uint32_t characteristics = 0;
    bool hasSubsystem = false;
    uint32_t subsystem = 0;
    bool hasCertificateTable = false;
    uint32_t certificateOffset = 0;
    uint32_t certificateSize = 0;
  };
  bool (*readPeFacts)(const uint8_t* view, uint64_t length, PeFacts& facts) = nullptr;

  // Content parsers. HTTP: 0 with the message body (empty unless the message is a response),
  // any other value when the file can't be read, parsed or its body produced. MIME: 0 with the
  // data of every part in order, attachments and other parts alike (attachments decoded, the
  // others as they stand), any other value when the file can't be read or declares no
  // boundary; the walk ends early when stop is set.
  int (*httpMessageBody)(const std::string& path, std::string& body) = nullptr;
  int (*mimeAttachments)(const std::string& path, const std::atomic<int32_t>& stop,
                         std::vector<std::string>& attachments) = nullptr;
};
