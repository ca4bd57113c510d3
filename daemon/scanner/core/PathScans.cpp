/*
 * Turns paths into scans and scans into single answers. Plain files go through scanFileByPath,
 * which builds a request, runs scanFile and reduces its result to one record and one verdict; two
 * thin wrappers narrow that further. HTTP and MIME messages are first decoded by parsers from the
 * stage table, then each decoded part goes through scanBytes, which scans a scratch copy as a
 * nested layer of the message. A missing parser, an overlong path or a failed parse ends in
 * kNotScanned rather than a clean answer.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "foundation/Log.h"
#include "foundation/TextEncoding.h"
#include "scanner/files/PrivateTempFile.h"
#include "scanner/core/FileScanContext.h"
#include "scanner/core/Scanner.h"
#include "scanner/files/WidePathFiles.h"

namespace {

// Bounds both the write loop and the removal loop in scanBytes. A write that fails every time
// costs 5 pauses of 200 ms, so one second for that part.
constexpr int kAttempts = 5;
// Pause after a failed attempt to write or remove a scratch file.
constexpr int kRetryPauseMilliseconds = 200;
// Longest narrow path handed to the message parsers.
constexpr size_t kMaxParserPath = 1024;

// A null flag means the scan can't be stopped.
bool stopped(const std::atomic<int32_t>* stopFlag) { return stopFlag && stopFlag->load() != 0; }

// Hands every nested layer's result back to the message scan that wrote it.
class LayerResult final : public NestedLayerSink {
 public:
  // Copies what it needs out of the layer; a later call overwrites an earlier one. If it is never
  // called, the outcome stays kNotScanned.
  void layerScanned(FileScanContext& layer) override {
    outcome = layer.outcome;
    record = layer.record;
    complete = layer.result.complete != 0;
  }
  int32_t outcome = kNotScanned;
  DetectionRecord record;
  bool complete = false;
};

// A message file as the container of the parts its parser decodes.
struct MessageContainer {
  FileScanOptions options;
  ContainerStack stack;
  // Must stay declared after options and stack: members are built in declaration order, and this
  // one is constructed from both.
  FileScanContext message{options, stack};

  MessageContainer(const std::wstring& path, uint32_t engineOptions, int32_t kind, const std::atomic<int32_t>* stopFlag,
                   const std::set<std::string>* enabledTypes) {
    options.engineOptions = engineOptions;
    options.onAccess = kind != 0;
    options.stopFlag = stopFlag;
    options.enabledTypes = enabledTypes;
    message.path = toUtf8(path);
  }
};

// Writes a decoded part into a private scratch file under the data directory's "Temp/", scans
// it as a nested layer of the message and removes it again (also when something was found).
// False, with nothing scanned, when no attempt could write the file.
bool scanBytes(MessageContainer& container, const std::string& bytes, DetectionRecord& out, int32_t& answer) {
  const std::string directory = toUtf8(Scanner::dataDirectoryWide()) + "Temp/";
  PrivateTempFile file;
  bool written = false;
  for (int attempt = 0; attempt < kAttempts && !written; ++attempt) {
    written = file.create(directory) && file.writeAndClose(bytes);
    if (!written) {
      // Clears whatever a half-finished attempt left before create runs again on the same object.
      file.remove();
      sleepMilliseconds(kRetryPauseMilliseconds);
    }
  }
  if (!written) {
    debugTrace("Scanner: no scratch file under %s\n", directory.c_str());
    return false;
  }
  LayerResult part;
  Scanner::scanNestedLayer(container.message, file.path(), bytes.size(), part);
  // A scanner failure is, to a message scan, a part not scanned.
  answer = part.outcome == kResultScannerFailed ? kNotScanned : part.outcome;
  out = part.record;
  // The complete flag is added only to detections; a clean or unscanned part keeps the flags its
  // record came with.
  if (part.complete && isDetectionResult(answer)) out.flags |= kFlagScanComplete;
  // A scratch file that can't be removed doesn't change the answer, which is already set.
  for (int attempt = 0; attempt < kAttempts && !file.remove(); ++attempt) sleepMilliseconds(kRetryPauseMilliseconds);
  return true;
}

}  // namespace

namespace Scanner {

int32_t scanFileByPath(const std::wstring& path, DetectionRecord& out, uint32_t options, int32_t kind,
                       const std::atomic<int32_t>* stopFlag, const std::set<std::string>* enabledTypes,
                       const ScanFileSettings& settings, DetectionList* allDetections) {
  FileScanRequest request;
  request.flags = kScanVirus;
  request.path = path;
  request.options = options;
  request.onAccess = kind != 0;
  request.stopFlag = stopFlag;
  request.enabledTypes = enabledTypes;
  request.onAccessLevel = settings.onAccessLevel;
  request.level = settings.level;
  request.noCache = settings.noCache;
  request.noCacheQuery = settings.noCacheQuery;
  request.archiveQuery = settings.archiveQuery;
  request.archiveMark = settings.archiveMark;
  request.archiveKey64 = settings.archiveKey64;
  request.archiveKey32 = settings.archiveKey32;

  FileScanResult result;
  const int32_t code = scanFile(request, result);
  // An answered scan counts only once the result is also marked done. On this return the caller's
  // record is left untouched.
  if (code != kScanAnswered || !result.done) return kNotScanned;

  uint32_t extra = result.complete ? kFlagScanComplete : 0;
  if (options & kOptionKeepAllDetections) extra |= kFlagAllDetections;
  // Without detections the caller's old record is cleared before the verdict goes in; otherwise
  // the first detection represents the file. The extra flags are added afterwards, since either
  // branch would overwrite them.
  if (result.detections.empty()) {
    out.clear();
    out.verdict = result.verdict;
  } else {
    out = result.detections.front();
  }
  out.flags |= extra;
  // The full list needs both the option and a list to fill. Its entries get the same extra flags
  // as the single record.
  if ((options & kOptionKeepAllDetections) && allDetections) {
    *allDetections = result.detections;
    for (size_t i = 0; i < allDetections->size(); ++i) (*allDetections)[i].flags |= extra;
  }
  return result.verdict;
}

int32_t scanFileSimple(const std::wstring& path, DetectionRecord& out, uint32_t options, int32_t kind,
                       const std::atomic<int32_t>* stopFlag, const std::set<std::string>* enabledTypes) {
  const int32_t answer = scanFileByPath(path, out, options, kind, stopFlag, enabledTypes, ScanFileSettings());
  // A cache hit is folded into 0 for callers that only know clean or not; the record's verdict
  // still says kVerdictKnownClean.
  return answer == kVerdictKnownClean ? 0 : answer;
}

int32_t scanFileUnfiltered(const std::wstring& path, DetectionRecord& out, uint32_t options, int32_t kind,
                           const std::atomic<int32_t>* stopFlag) {
  // A null type set switches off the filtering of type tags.
  return scanFileSimple(path, out, options, kind, stopFlag, nullptr);
}

int32_t scanHttpMessageFile(const std::wstring& path, DetectionRecord& out, uint32_t options, int32_t kind,
                            const std::atomic<int32_t>* stopFlag, const std::set<std::string>* enabledTypes) {
  const ScanStageTable& stages = stageTable();
  const std::string narrow = toUtf8(path);
  // The limit counts UTF-8 bytes, not characters: 600 two-byte letters make 1200 bytes and are
  // refused.
  if (!stages.httpMessageBody || narrow.size() > kMaxParserPath) return kNotScanned;
  std::string body;
  try {
    if (stages.httpMessageBody(narrow, body) != 0) return kNotScanned;
  } catch (...) {
    debugTrace("Scanner: HTTP message parser failed on %s\n", narrow.c_str());
    return kNotScanned;
  }
  // The HTTP parser takes no stop flag, so a stop raised while it ran is noticed here, before a
  // scratch file is written.
  if (stopped(stopFlag)) return kNotScanned;
  MessageContainer message(path, options, kind, stopFlag, enabledTypes);
  int32_t answer = kNotScanned;
  if (!scanBytes(message, body, out, answer)) return kNotScanned;
  return answer;
}

int32_t scanMimeMessageFile(const std::wstring& path, std::vector<AttachmentScanResult>& results, uint32_t options,
                            int32_t kind, const std::atomic<int32_t>* stopFlag,
                            const std::set<std::string>* enabledTypes) {
  const ScanStageTable& stages = stageTable();
  const std::string narrow = toUtf8(path);
  if (!stages.mimeAttachments || narrow.size() > kMaxParserPath) return kNotScanned;
  // The parser takes the flag by reference, so a null pointer is replaced by a local flag that
  // stays 0.
  const std::atomic<int32_t> never{0};
  std::vector<std::string> attachments;
  try {
    if (stages.mimeAttachments(narrow, stopFlag ? *stopFlag : never, attachments) != 0) return kNotScanned;
  } catch (...) {
    debugTrace("Scanner: MIME message parser failed on %s\n", narrow.c_str());
    return kNotScanned;
  }
  if (attachments.empty()) return 0;
  MessageContainer message(path, options, kind, stopFlag, enabledTypes);
  int32_t largest = 0;
  for (size_t i = 0; i < attachments.size() && !stopped(stopFlag); ++i) {
    AttachmentScanResult entry;
    entry.index = std::to_string(i);
    // A part that couldn't be written still gets its entry, so indexes keep matching the parser's
    // order, and the walk goes on.
    if (!scanBytes(message, attachments[i], entry.record, entry.answer)) {
      entry.answer = kNotScanned;
    }
    // The message answers with its numerically highest part: 0, 2, 0 gives 2.
    largest = std::max(largest, entry.answer);
    results.push_back(std::move(entry));
  }
  // After a stop the list is emptied, including entries the caller passed in, while the return
  // value still reflects the parts scanned so far.
  if (stopped(stopFlag)) results.clear();
  return largest;
}

}  // namespace Scanner
