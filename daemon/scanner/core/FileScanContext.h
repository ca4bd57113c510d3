#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "foundation/FileIdentity.h"
#include "scanner/archives/ArchiveListing.h"
#include "scanner/core/DetectionRecord.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/core/FileScanResult.h"
#include "scanner/core/ScanOutcome.h"

// Free space that must remain on the data directory's file system after an extraction.
constexpr uint64_t kExtractionReserve = 104857600;

// What the requester asked, the same for every layer of one scanned file.
struct FileScanOptions {
  uint32_t engineOptions = 0;  // FileScanRequest::options
  bool onAccess = false;       // an on-access scan: never unpacks
  const std::atomic<int32_t>* stopFlag = nullptr;
  int32_t maxDepth = 0;  // containers nested deeper are scanned as plain files
  bool sizeLimitOn = false;
  uint64_t sizeLimit = 0;  // bytes; a larger top-level file is not unpacked while sizeLimitOn
  int32_t taskId = 0;      // shown in the extraction log line
  int32_t user = -1;       // whom the lines about what was not unpacked are charged to
  // When non-null and non-empty, the type tags that may be scanned for.
  const std::set<std::string>* enabledTypes = nullptr;
  // The file scan itself (Scanner::scanFile when empty).
  std::function<int32_t(const FileScanRequest&, FileScanResult&)> fileScanner;
};

// What one top-level file's container layers share: its extraction and the byte budget that
// every nesting level draws on.
struct ContainerStack {
  std::string extractionRoot;   // the private folder (canonical, with '/') of the extraction
  std::string extractFolder;    // the top-level archive's extraction folder, with '/'
  std::string archiveFolder;    // folder of the top-level file, with '/'
  std::wstring archivePath;     // the top-level archive
  std::wstring archiveType;     // its format, as the listing names it
  uint64_t bytesLeft = 0;       // what the extractions may still write, all levels together
  bool bytesExhausted = false;  // whether that budget (or the free space) ran out
  // The top-level file as it was opened to be listed: member deletions and the deletion of the
  // whole archive act only on that file.
  FileIdentity archiveIdentity;

  bool holds(const std::string& path) const;
};

// One layer of a scanned file: the file itself, or something nested in it (an archive member, a
// decoded part of a message).
// The scanner fills it on its way down and up; the requester reads it when told the layer is
// done.
struct FileScanContext {
  const FileScanOptions& options;
  ContainerStack& stack;

  // Where the layer's bytes are: the file, or the member in its extraction folder.
  std::string path;
  // Open on the file while the scanner holds it (not owned), and the folder that holds it; -1
  // when not held.
  int descriptor = -1;
  int directoryDescriptor = -1;
  // The file the engines read (device and inode); unknown until it is opened.
  FileIdentity identity;
  // What a walk saw of the top-level file: when known, the file is read only where it is
  // reached without a link and is that very file. Unknown for nested layers and outside walks.
  FileIdentity walked;
  // The top-level file as its requester holds it open (the guard: the file being opened; not
  // owned): it is read through this descriptor alone, never looked up by its name, and the work
  // its verdict need not wait for goes to afterAnswer (see FileScanRequest). -1 and null for
  // nested layers and for files a requester names by path.
  int held = -1;
  std::vector<std::function<void()>>* afterAnswer = nullptr;
  uint64_t size = 0;

  // The container this layer came out of (null at the top), the member's name inside the
  // top-level extraction as bytes, and the nesting depth (0 at the top).
  FileScanContext* parent = nullptr;
  std::string memberName;
  int32_t depth = 0;

  // The result: the scan result code, the first detection (or a record carrying the inner
  // score of a container), the scanner's own result, and what unpacking found.
  int32_t outcome = kResultNotScanned;
  DetectionRecord record;
  FileScanResult result;
  ArchiveListing listing;
  bool wasArchive = false;     // scanned through its members
  int32_t infectedInside = 0;  // infected layers nested in this one
  int32_t maxScore = 0;        // highest score met inside this one
  int32_t plainScore = 0;      // score of the layer scanned as a plain file
  int32_t notWholeInside = 0;  // layers nested in this one that were not scanned whole
  // Hex digests, filled for a detection.
  std::string sha256, sha1, md5;
  // At the top: false once the descriptor the file was read through showed it to be nothing the
  // machine can run (mayBeProgramFd), so no report of programs seen needs to hear of it.
  bool mayBeProgram = true;

  FileScanContext(const FileScanOptions& options, ContainerStack& stack) : options(options), stack(stack) {}
  FileScanContext(const FileScanContext&) = delete;
  FileScanContext& operator=(const FileScanContext&) = delete;

  // The path reports show: a member as the archive's folder, its name, a colon and the member's
  // path inside it.
  std::string shownPath() const;
};

// The requester's side of a scan of nested layers: told of each nested layer once the scanner
// is done with it (its result handled, its progress reported), before the next one.
class NestedLayerSink {
 public:
  virtual ~NestedLayerSink() = default;
  virtual void layerScanned(FileScanContext& layer) = 0;
};

namespace Scanner {

// Scans one layer: a container is unpacked and its members go, one by one, through
// scanNestedLayer; the layer itself is then scanned as a plain file. Fills the layer's result
// and, for a detection, its digests.
void scanLayer(FileScanContext& layer, NestedLayerSink& sink);

// The one door for every nested layer (an archive member, a decoded part of a message): the
// bytes at path (size bytes) inside container.
void scanNestedLayer(FileScanContext& container, const std::string& path, uint64_t size, NestedLayerSink& sink);

}  // namespace Scanner
