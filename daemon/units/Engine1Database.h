#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "units/HashPatternUnit.h"
#include "units/HeuristicModels.h"
#include "scanner/core/DetectionList.h"

class NameCache;
class PeParser;
class SectionByteCounts;
struct FileScanResult;
struct ScanReportRecord;

// What the first stage of a PE scan hands to the second: the mapped file and everything the
// checks append to or write into. Lives for one scan.
struct PeScanContext {
  const std::uint8_t* data = nullptr;
  std::int32_t descriptor = -1;  // the file data was mapped from
  std::wstring path;
  std::uint64_t size = 0;
  std::uint32_t options = 0;
  const std::atomic<std::int32_t>* stop = nullptr;  // never null: the caller's or a local 0
  DetectionList* list = nullptr;
  NameCache* names = nullptr;
  FileScanResult* result = nullptr;
  std::int32_t level = 0;
  const PeParser* attached = nullptr;          // the image parsed before the digest pass, or null
  const SectionByteCounts* counted = nullptr;  // section counts the digest pass gathered, or null
};

// Scans PE executables: digests of the whole file and its sections, byte patterns, the two models.
// The PE unit ("_pe"): whole-file and section digests ("_pem"), byte patterns named "PE"
// ("_peb"), the PE model and the byte-net model. Built and saved (or loaded) on the signature
// store's thread, then only read by scans.
class Engine1Database : public HashPatternUnit {
 public:
  // Image kinds the second stage tells apart.
  static constexpr const char* kKindRaw = "RAW";
  static constexpr const char* kKindDll = "DLL";
  static constexpr const char* kKindNative32 = "NATIVE32";
  static constexpr const char* kKindNative64 = "NATIVE64";
  static constexpr const char* kKindExe = "EXE";

  Engine1Database();
  ~Engine1Database();

  void setPath(const std::string& unitPath);
  // Never true: the byte-net model is never found on disk.
  bool exists();
  bool load();
  void save();

  // The whole-file digest lookup (the whitelist id ends the scan), the file's digests, then
  // checkPe. descriptor -1 reads the file by path. settled: 0 at the start; 1 when the file is
  // too small, whitelisted, or fully scanned without a stop. hashesFirst completes the result's
  // digests before the lookup instead of after it. facts, when given, receive the file's
  // digests and PE facts as the result holds them. Many threads may scan at once.
  DetectionList scan(std::int32_t descriptor, NameCache& names, const std::wstring& path, std::uint32_t options,
                     std::int32_t* settled, const std::atomic<std::int32_t>* stop, FileScanResult& result,
                     std::uint8_t hashesFirst, ScanReportRecord* facts, std::int32_t level);

  // Takes the image parsed before the digest pass (unless a stop came since), records its PE
  // facts, and appends the section-digest, pattern and model hits to the context's list.
  void checkPe(PeScanContext& context, ScanReportRecord* facts);

  // The kind of a parsed image (null: not a PE image).
  static const char* imageKind(const PeParser* pe);

  std::unique_ptr<PeModel> peModel;            // "_mft"
  std::unique_ptr<ByteNetModel> byteNetModel;  // "_vc"
};
