// Stand-ins for the directory and import groups until they are built: each fills its region
// with zeros so the row keeps its length and every later group its position.
#include "heuristics/PeFeatureGroups.h"

namespace Kestrival {
namespace {
void zeros(FeatureArray& features) {
  while (features.cursor < features.size) features.add(0);
}
}  // namespace

namespace BasicBaseRelocationTable { void extract(const PeParser&, FeatureArray& f) { zeros(f); } }
namespace BasicBoundImportDirectory { void extract(const PeParser&, FeatureArray& f) { zeros(f); } }
namespace BasicExportTable { void extract(const PeParser&, FeatureArray& f) { zeros(f); } }
namespace BasicImportTable { void extract(const PeParser&, FeatureArray& f) { zeros(f); } }
namespace BasicResourceTable { void extract(const PeParser&, FeatureArray& f) { zeros(f); } }
namespace BasicTLSTable { void extract(const PeParser&, FeatureArray& f) { zeros(f); } }
namespace specialImports { void extract(const PeParser&, FeatureArray& f) { zeros(f); } }
namespace TLS { void extract(const PeParser&, FeatureArray& f) { zeros(f); } }

}  // namespace Kestrival
