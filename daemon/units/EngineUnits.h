#pragma once

#include "units/BufferSignatureDatabase.h"
#include "units/ContentStages.h"
#include "units/Engine1Database.h"
#include "units/Engine2Database.h"
#include "units/Engine3Database.h"
#include "units/Engine4Database.h"
#include "units/Engine5Database.h"
#include "units/Engine7Database.h"
#include "units/Engine8Database.h"
#include "units/FnsDatabase.h"
#include "units/OfficeStage.h"
#include "units/PdfStage.h"
#include "units/PeStages.h"
#include "units/RegistryPathDatabase.h"
#include "units/RtfAndPathStages.h"
#include "units/RtfDatabase.h"
#include "units/ScriptDatabase.h"
#include "units/ScriptStages.h"
#include "units/WmicPathDatabase.h"
#include "scanner/core/ScanStageTable.h"
#include "scanner/core/SignatureDatabase.h"
#include "signatures/NameCache.h"
#include "signatures/SignatureConfig.h"

// The one list of the signature units. Each registers itself here with the place it fills in a
// generation, its class and, when a file scan runs it, its stage and the function that runs it.
// The database holds the units untyped by place; this layer, which knows the classes, reads them
// back typed (unitOf) and hands the scanner each stage with its unit's place (registerEngineStages).
template <UnitSlot S>
struct Unit;
#define VEXO_ENGINE_UNIT(stageName, slot, Class, runStage)   \
  template <>                                                \
  struct Unit<UnitSlot::slot> {                              \
    using type = Class;                                      \
    static constexpr ScanStage stage = ScanStage::stageName; \
    static constexpr FileStage run = runStage;               \
  };
// The units only buffers, paths and memory images reach have no file stage.
#define VEXO_BUFFER_UNIT(slot, Class) VEXO_ENGINE_UNIT(Count, slot, Class, nullptr)

// PE executables: digests, patterns, models
VEXO_ENGINE_UNIT(Pe, Pe, Engine1Database, peStage)
// PE executables: entry-point and section heuristics
VEXO_ENGINE_UNIT(PeHeuristics, PeHeuristics, Engine4Database, peHeuristicsStage)
// any file, with its type tags
VEXO_ENGINE_UNIT(UnknownContent, UnknownContent, Engine2Database, unknownContentStage)
// any file, without type tags
VEXO_ENGINE_UNIT(AnyContent, AnyContent, Engine2Database, anyContentStage)
// scripts, as written and normalised
VEXO_ENGINE_UNIT(Script, Script, ScriptDatabase, ScriptStages::scriptFile)
// RTF documents and their embedded objects
VEXO_ENGINE_UNIT(Rtf, Rtf, RtfDatabase, RtfAndPathStages::rtf)
// PDF documents: digests, patterns, model
VEXO_ENGINE_UNIT(Pdf, Pdf, Engine3Database, pdfStage)
// Office compound documents and their macros
VEXO_ENGINE_UNIT(Office, Office, Engine7Database, officeStage)
// scripts, by the script model alone
VEXO_ENGINE_UNIT(ScriptHeuristics, ScriptHeuristics, Engine8Database, ScriptStages::scriptHeuristicsFile)
// registry paths in buffers
VEXO_BUFFER_UNIT(RegistryPath, RegistryPathDatabase)
// memory images and command lines
VEXO_BUFFER_UNIT(MemorySignatures, Engine5Database)
// the components of a file's path
VEXO_ENGINE_UNIT(PathNames, PathNames, FnsDatabase, RtfAndPathStages::pathNames)
// WMI command paths in buffers
VEXO_BUFFER_UNIT(Wmic, WmicPathDatabase)
// e-mail buffers against the black list
VEXO_BUFFER_UNIT(MailBlackList, BufferSignatureDatabase)
// e-mail bodies against the body black list
VEXO_BUFFER_UNIT(MailBodyBlackList, BufferSignatureDatabase)
#undef VEXO_BUFFER_UNIT
#undef VEXO_ENGINE_UNIT

template <UnitSlot S>
using UnitClassOf = typename Unit<S>::type;

// The unit of place S, or null when the generation has none there.
template <UnitSlot S>
UnitClassOf<S>* unitOf(const SignatureDatabase& database) {
  return static_cast<UnitClassOf<S>*>(database.unit(S).get());
}

// The verdict-name cache and the signature configuration of the generation.
inline NameCache* namesOf(const SignatureDatabase& database) {
  return static_cast<NameCache*>(database.nameCache.get());
}
inline SignatureConfig* configOf(const SignatureDatabase& database) {
  return static_cast<SignatureConfig*>(database.signatureConfig.get());
}
