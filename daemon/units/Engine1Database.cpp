#include "units/Engine1Database.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "parsers/pe/PeParser.h"
#include "units/SignatureHitNames.h"
#include "foundation/Log.h"
#include "foundation/StringHelpers.h"
#include "heuristics/FeatureArray.h"
#include "heuristics/SectionByteCounts.h"
#include "foundation/TextEncoding.h"
#include "foundation/VlPerfMon.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/core/FileScanResult.h"
#include "scanner/files/MappedFile.h"
#include "scanner/core/ScanReportRecord.h"
#include "signatures/NameCache.h"

namespace {

using VlPerformance::ScopeTimer;
using VlPerformance::VlPerfMon;

constexpr std::uint64_t kMinimumSize = 4;
constexpr std::size_t kNameLimit = 140;
constexpr std::uint16_t kFileExecutableImage = 0x0002;
constexpr std::uint16_t kFileDll = 0x2000;
constexpr std::uint16_t kSubsystemNative = 1;

ScopeTimer span(const char* point) { return VlPerfMon::GetInstance().StartScopeTimer(point); }
void hit(const char* point) { VlPerfMon::GetInstance().AddHitCount(point, 1); }

// A signature record of this unit keeps at most 140 characters of the name.
DetectionRecord makeRecord(const std::string& name) { return SignatureHitNames::signatureRecord(name, kNameLimit); }

// One hash or pattern hit: an application-control name only adds its category ids to the
// result; every other name becomes a record.
void addHit(PeScanContext& context, std::uint32_t id) {
  const std::string name = context.names->nameOf(id);
  if (startsWith(name, "ACC.", true) && !startsWith(name, "whitelist.", true)) {
    FileScanResult::addSignatureIdsWide(fromUtf8(name), context.result);
    return;
  }
  context.list->append(makeRecord(name));
}

const std::int32_t* stopWord(const std::atomic<std::int32_t>* stop) {
  static_assert(sizeof(std::atomic<std::int32_t>) == sizeof(std::int32_t));
  return reinterpret_cast<const std::int32_t*>(stop);
}

// Runs one model step that computes the PE feature row. A defective feature group spoils the row,
// not the file's other hits: false (with a message of the model's type) when a group failed.
template <class Step>
bool withFeatureRow(int type, Step&& step) {
  try {
    step();
    return true;
  } catch (const Kestrival::Exception& fault) {
    debugTrace("[HEUR] [WARN] PE features failed: %s type %d\n", fault.what(), type);
  } catch (const Kestrival::FeatureArray::OutOfRegionException& fault) {
    debugTrace("[HEUR] [WARN] PE features failed: %s type %d\n", fault.what(), type);
  }
  return false;
}
}  // namespace

Engine1Database::Engine1Database()
    : HashPatternUnit("PE"), peModel(std::make_unique<PeModel>()), byteNetModel(std::make_unique<ByteNetModel>()) {}

Engine1Database::~Engine1Database() {
  hashSet.reset();
  matcher.reset();
  peModel.reset();
  byteNetModel.reset();
}

void Engine1Database::setPath(const std::string& unitPath) {
  HashPatternUnit::setPath(unitPath);
  peModel->setPath(unitPath + "_mft");
  byteNetModel->setPath(unitPath + "_vc");
}

bool Engine1Database::exists() { return HashPatternUnit::exists() && peModel->exists() && byteNetModel->exists(); }

bool Engine1Database::load() { return HashPatternUnit::load() && peModel->load() && byteNetModel->load(); }

void Engine1Database::save() {
  HashPatternUnit::save();
  peModel->save();
  byteNetModel->save();
}

const char* Engine1Database::imageKind(const PeParser* pe) {
  if (!pe) return kKindRaw;
  const std::uint16_t characteristics = pe->characteristics();
  if (characteristics & kFileDll) return kKindDll;
  if (pe->optionalHeader32 && pe->subsystem() == kSubsystemNative) return kKindNative32;
  if (pe->optionalHeader64 && pe->subsystem() == kSubsystemNative) return kKindNative64;
  if (characteristics & kFileExecutableImage) return kKindExe;
  return kKindRaw;
}

DetectionList Engine1Database::scan(std::int32_t descriptor, NameCache& names, const std::wstring& path,
                                    std::uint32_t options, std::int32_t* settled, const std::atomic<std::int32_t>* stop,
                                    FileScanResult& result, std::uint8_t hashesFirst, ScanReportRecord* facts,
                                    std::int32_t level) {
  if (settled) *settled = 0;
  DetectionList list;
  ScopeTimer whole = span("Scanner.Engine1.Scan");

  const MappedFile file(descriptor, path, kMinimumSize);
  if (file.answer() != MapAnswer::Mapped) {
    hit("Scanner.Engine1.Scan.OpenFail");
    if (file.answer() == MapAnswer::TooSmall && settled) *settled = 1;
    return list;
  }
  if (hashesFirst) result.computeHashes(descriptor, path, {}, file.data(), file.size());

  // The caller's stop flag does not cut the whole-file lookup short.
  static const std::atomic<std::int32_t> neverStop{0};
  std::vector<std::int32_t> ids;
  {
    ScopeTimer timer = span("Scanner.Engine1.Scan.Check1");
    ids = hashSet->match(file.data(), file.size(), nullptr, false, &neverStop);
  }
  for (const std::int32_t id : ids) {
    if (static_cast<std::uint32_t>(id) != NameCache::kWhitelistSigdbId) continue;
    hit("Scanner.Engine1.Scan.Whitelist");
    list.append(makeRecord("whitelist.sigdb"));
    if (settled) *settled = 1;
    return list;
  }

  PeScanContext context;
  context.data = file.data();
  context.descriptor = file.descriptor();
  context.path = path;
  context.size = file.size();
  context.options = options;
  context.stop = stop ? stop : &neverStop;
  context.list = &list;
  context.names = &names;
  context.result = &result;
  context.level = level;
  for (const std::int32_t id : ids) addHit(context, static_cast<std::uint32_t>(id));

  auto parser = std::make_unique<PeParser>();
  if (context.stop->load() == 0 && parser->Attach(context.data, context.size) == PeParser::kValid)
    context.attached = parser.get();
  std::unique_ptr<SectionByteCounts> counted;
  if (!hashesFirst) {
    // The model's entropy group counts the bytes of the image's sections; the digest pass reads
    // them anyway, so it counts them on the way and the group reads nothing again.
    const char* kind = imageKind(context.attached);
    // (An image that did not parse is of the raw kind.)
    FileScanResult::ChunkReader countSections;
    if (kind != kKindNative64 && kind != kKindRaw && peModel->needsRow()) {
      counted = std::make_unique<SectionByteCounts>(*context.attached);
      if (counted->empty())
        counted.reset();
      else
        countSections = [&counted](std::uint64_t offset, const std::uint8_t* bytes, std::size_t length) {
          counted->add(offset, bytes, length);
        };
    }
    result.computeHashes(descriptor, path, countSections, file.data(), file.size());
    context.counted = counted.get();
  }
  checkPe(context, facts);

  if (settled && (!stop || stop->load() == 0)) *settled = 1;
  return list;
}

void Engine1Database::checkPe(PeScanContext& context, ScanReportRecord* facts) {
  ScopeTimer whole = span("Scanner.Engine1.Scan.Check2");
  const std::atomic<std::int32_t>& stop = *context.stop;
  FileScanResult& result = *context.result;

  const PeParser* pe = nullptr;
  if (stop.load() == 0 && context.attached) {
    pe = context.attached;
  } else {
    hit("Scanner.Engine1.Scan.Check2.PFail.Parse");
  }

  if (pe && !result.peFactsValid) {
    result.peFactsValid = 1;
    result.peCharacteristics = pe->characteristics();
    result.peSubsystem = pe->subsystem();
    if (pe->HasDirectory(PeParser::kDirectoryCertificate)) {
      result.certificateOffset = pe->directories[PeParser::kDirectoryCertificate].rva;
      result.certificateSize = pe->directories[PeParser::kDirectoryCertificate].size;
    }
  }
  // The report record carries the digests and facts whether or not the file is a PE image.
  if (facts) facts->fillFrom(result);

  const char* kind = imageKind(pe);

  if (stop.load() == 0 && (context.options & kOptionBytePatterns)) {
    if (pe) {
      std::vector<std::int32_t> ids;
      {
        ScopeTimer timer = span("Scanner.Engine1.Scan.Check2.Check1");
        ids = hashSet->match(context.data, context.size, pe, false, context.stop);
      }
      for (const std::int32_t id : ids) addHit(context, static_cast<std::uint32_t>(id));
    }
    std::vector<std::uint32_t> ids;
    {
      ScopeTimer timer = span("Scanner.Engine1.Scan.Check2.Check2");
      ids = matcher->match(context.data, context.size, pe, stopWord(context.stop),
                           (context.options & kOptionMatcherMode) != 0);
    }
    for (const std::uint32_t id : ids) addHit(context, id);
  }

  if (!pe || kind == kKindNative64 || kind == kKindRaw || stop.load() != 0) return;

  bool mainAppended = false;
  {
    ScopeTimer timer = span("Scanner.Engine1.Scan.Check2.Check3");
    // The versions are this scan's own: other threads' scans move the model's shared ones.
    PeModel::Versions versions;
    ModelVerdict verdict;
    // The byte net would read the same row, so after a failed row no model speaks for this image.
    if (!withFeatureRow(0, [&] {
          verdict = peModel->classify(context.level, nullptr, *pe, false, false, &versions, context.descriptor,
                                      context.counted);
        }))
      return;
    mainAppended = context.list->addModelVerdict(verdict, context.level, versions.tree != 0, versions.st != 0);
  }
  if (!mainAppended) {
    ScopeTimer timer = span("Scanner.Engine1.Scan.Check2.Check6");
    ByteNetModel::Versions versions;
    ModelVerdict verdict;
    if (!withFeatureRow(10, [&] {
          verdict =
              byteNetModel->classify(context.level, context.data, context.size, *pe, nullptr, false, false, &versions);
        }))
      return;
    context.list->addModelVerdict(verdict, context.level, versions.tree != 0, versions.st != 0);
  }
}
