// Stand-ins for the header, section and entry-point groups until they are built: each fills its
// region with zeros so the row keeps its length and every later group its position.
#include "heuristics/PeFeatureGroups.h"

namespace Kestrival {
namespace {
void zeros(FeatureArray& features) {
  while (features.cursor < features.size) features.add(0);
}
}  // namespace

namespace BasicPE { void extract(const PeParser&, FeatureArray& f) { zeros(f); } }
namespace BasicPESections { void extract(const PeParser&, FeatureArray& f) { zeros(f); } }
namespace commercialPackers { void extract(const PeParser&, FeatureArray& f) { zeros(f); } }
namespace Entropy { void extract(const PeParser&, FeatureArray& f) { zeros(f); } }
namespace entryPointSignatures { void extract(const PeParser&, FeatureArray& f) { zeros(f); } }
namespace Dissassemble { void extract(const PeParser&, FeatureArray& f) { zeros(f); } }
namespace imageBase { void extract(const PeParser&, FeatureArray& f) { zeros(f); } }
namespace loadFlags { void extract(const PeParser&, FeatureArray& f) { zeros(f); } }
namespace numberOfRVAAndSizes { void extract(const PeParser&, FeatureArray& f) { zeros(f); } }
namespace suspiciousSections { void extract(const PeParser&, FeatureArray& f) { zeros(f); } }

}  // namespace Kestrival
