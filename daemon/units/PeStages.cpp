/*
 * Adapts the two PE units of a signature database to the scanner's stage signature and reads a few
 * header facts from a PE view in memory. Each stage takes its unit from the input's database,
 * passes on the stop flag and reports through completed whether the unit settled the file. When
 * the unit is missing, a stage returns an empty list and leaves completed as the caller set it.
 */
#include "units/PeStages.h"

#include "parsers/pe/PeParser.h"
#include "units/Engine1Database.h"
#include "units/Engine4Database.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/core/SignatureDatabase.h"
#include "signatures/NameCache.h"
#include "units/EngineUnits.h"

DetectionList peStage(const FileStageInput& input, bool& completed) {
  Engine1Database* unit = unitOf<UnitSlot::Pe>(input.database);
  NameCache* names = namesOf(input.database);
  if (!unit || !names) return {};
  int32_t settled = 0;
  // The request's third PE context byte asks for the digests before the hash lookup.
  DetectionList hits = unit->scan(input.descriptor, *names, input.path, input.options, &settled, &input.stop,
                                  input.result, input.request.peContext3, &input.report, input.level);
  completed = settled != 0;
  return hits;
}

DetectionList peHeuristicsStage(const FileStageInput& input, bool& completed) {
  // This unit takes no name cache, so the stage runs even for a database that has none.
  Engine4Database* unit = unitOf<UnitSlot::PeHeuristics>(input.database);
  if (!unit) return {};
  int32_t settled = 0;
  DetectionList hits = unit->scan(input.descriptor, input.path, input.options, &settled, &input.stop);
  completed = settled != 0;
  return hits;
}

bool readPeFacts(const uint8_t* view, uint64_t length, ScanStageTable::PeFacts& facts) {
  PeParser pe;
  // On false, facts is left exactly as the caller passed it.
  if (pe.Attach(view, length) != PeParser::kValid) return false;
  facts.characteristics = pe.characteristics();
  facts.hasSubsystem = pe.optionalHeader32 || pe.optionalHeader64;
  facts.subsystem = pe.subsystem();
  facts.hasCertificateTable = pe.HasDirectory(PeParser::kDirectoryCertificate);
  if (facts.hasCertificateTable) {
    // In the PE format the certificate entry's address field is a file offset, not an RVA, so it
    // needs no section mapping.
    facts.certificateOffset = pe.directories[PeParser::kDirectoryCertificate].rva;
    facts.certificateSize = pe.directories[PeParser::kDirectoryCertificate].size;
  }
  return true;
}
