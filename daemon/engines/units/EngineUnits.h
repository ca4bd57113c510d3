#pragma once

#include "engines/units/BufferSignatureDatabase.h"
#include "engines/units/Engine1Database.h"
#include "engines/units/Engine2Database.h"
#include "engines/units/Engine3Database.h"
#include "engines/units/Engine4Database.h"
#include "engines/units/Engine5Database.h"
#include "engines/units/Engine7Database.h"
#include "engines/units/Engine8Database.h"
#include "engines/units/FnsDatabase.h"
#include "engines/units/RegistryPathDatabase.h"
#include "engines/units/RtfDatabase.h"
#include "engines/units/ScriptDatabase.h"
#include "engines/units/WmicPathDatabase.h"
#include "scanner/core/SignatureDatabase.h"
#include "signatures/NameCache.h"
#include "signatures/SignatureConfig.h"

// The one list of the signature units: the class that fills each place of a generation. The
// database holds them untyped; this layer, which knows the classes, reads them back typed.
template <UnitSlot S>
struct UnitClass;
#define VEXO_ENGINE_UNIT(slot, Class) \
  template <>                         \
  struct UnitClass<UnitSlot::slot> {  \
    using type = Class;               \
  };
VEXO_ENGINE_UNIT(Pe, Engine1Database)                        // PE executables: digests, patterns, models
VEXO_ENGINE_UNIT(PeHeuristics, Engine4Database)              // PE executables: entry-point and section heuristics
VEXO_ENGINE_UNIT(UnknownContent, Engine2Database)            // any file, with its type tags
VEXO_ENGINE_UNIT(AnyContent, Engine2Database)                // any file, without type tags
VEXO_ENGINE_UNIT(Script, ScriptDatabase)                     // scripts, as written and normalised
VEXO_ENGINE_UNIT(Rtf, RtfDatabase)                           // RTF documents and their embedded objects
VEXO_ENGINE_UNIT(Pdf, Engine3Database)                       // PDF documents: digests, patterns, model
VEXO_ENGINE_UNIT(Office, Engine7Database)                    // Office compound documents and their macros
VEXO_ENGINE_UNIT(ScriptHeuristics, Engine8Database)          // scripts, by the script model alone
VEXO_ENGINE_UNIT(RegistryPath, RegistryPathDatabase)         // registry paths in buffers
VEXO_ENGINE_UNIT(MemorySignatures, Engine5Database)          // memory images and command lines
VEXO_ENGINE_UNIT(PathNames, FnsDatabase)                     // the components of a file's path
VEXO_ENGINE_UNIT(Wmic, WmicPathDatabase)                     // WMI command paths in buffers
VEXO_ENGINE_UNIT(MailBlackList, BufferSignatureDatabase)      // e-mail buffers against the black list
VEXO_ENGINE_UNIT(MailBodyBlackList, BufferSignatureDatabase)  // e-mail bodies against the body black list
#undef VEXO_ENGINE_UNIT

template <UnitSlot S>
using UnitClassOf = typename UnitClass<S>::type;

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
