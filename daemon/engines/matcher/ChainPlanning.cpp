#include "engines/matcher/BinarySignatureMatcher.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "engines/matcher/SignatureRecord.h"

// Derives the LinkPlan of every part link. Links of a damaged index file that give one match
// id two predecessors or loop make the plans fall back to keeping every chain.
void BinarySignatureMatcher::planChains() {
  // Match ids are handed out one after another, so in a sound file they index arrays directly;
  // a damaged file may name any ids, which are then numbered densely first.
  size_t linkCount = 0;
  uint32_t highestId = 0;
  for (const auto& list : tables.partLinks) {
    for (const PartLink& k : list) {
      ++linkCount;
      highestId = std::max({highestId, k.matchId, k.previousMatchId});
    }
  }
  const bool direct = highestId <= 4 * linkCount + 64;
  std::vector<uint32_t> known;
  if (!direct) {
    for (const auto& list : tables.partLinks)
      for (const PartLink& k : list) known.insert(known.end(), {k.matchId, k.previousMatchId});
    std::sort(known.begin(), known.end());
    known.erase(std::unique(known.begin(), known.end()), known.end());
  }
  auto slot = [&](uint32_t id) -> size_t {
    return direct ? id : static_cast<size_t>(std::lower_bound(known.begin(), known.end(), id) - known.begin());
  };
  const size_t ids = direct ? size_t(highestId) + 1 : known.size();
  constexpr int32_t kUnset = INT32_MIN;
  std::vector<uint32_t> previousOf(ids, 0);
  std::vector<uint8_t> hasPrevious(ids, 0);
  std::vector<int64_t> reachOf(ids, 0);
  std::vector<int32_t> recordOf(ids, kUnset);

  bool damaged = false;
  for (const auto& list : tables.partLinks) {
    for (const PartLink& k : list) {
      const size_t m = slot(k.matchId);
      if (hasPrevious[m]) damaged = true;
      if (!hasPrevious[m]) previousOf[m] = k.previousMatchId;
      hasPrevious[m] = 1;
      if (k.previousMatchId != 0) {
        int64_t& reach = reachOf[slot(k.previousMatchId)];
        reach = std::max<int64_t>(reach, k.maximumGap == PartLink::kNoGap ? kOpenGapWindow : k.maximumGap);
      }
    }
  }
  for (const auto& list : tables.partLinks) {
    for (const PartLink& k : list) {
      if (k.recordOffset == -1) continue;
      uint32_t m = k.matchId;
      for (size_t steps = 0; m != 0 && !damaged; ++steps) {
        int32_t& record = recordOf[slot(m)];
        if (record != kUnset || steps > linkCount) damaged = true;
        if (record == kUnset) record = k.recordOffset;
        m = previousOf[slot(m)];
      }
    }
  }
  // A common first part (zeros, padding, a frequent word) may begin hundreds of signatures;
  // every hit of it would add the same end to each of their chains. The first parts of
  // signatures whose location takes any start keep their ends once, under a key of the part's
  // own beyond every match id. Which start a later part finds then does not matter, since each
  // is accepted.
  const uint64_t sharedBase = uint64_t{highestId} + 1;
  const bool sharing = !damaged && sharedBase + tables.partLinks.size() <= UINT32_MAX;
  std::vector<uint32_t> sharedKeyOf(ids, 0);  // by match-id slot, for the later parts
  sharedStarts.assign(tables.partLinks.size(), SharedStart{});
  std::vector<uint8_t> shared(linkCount, 0);
  if (sharing) {
    SignatureRecord record;
    size_t n = 0;
    for (size_t p = 0; p < tables.partLinks.size(); ++p) {
      for (const PartLink& k : tables.partLinks[p]) {
        const size_t m = slot(k.matchId);
        const bool start = k.previousMatchId == 0 && k.recordOffset == -1 && recordOf[m] != kUnset;
        if (start && recordFile.read(recordOf[m], record) &&
            record.location.substr(0, record.location.find('\0')) == "*") {
          SharedStart& s = sharedStarts[p];
          s.key = static_cast<uint32_t>(sharedBase + p);
          s.reach = std::max(s.reach, reachOf[m]);
          sharedKeyOf[m] = s.key;
          shared[n] = 1;
        }
        ++n;
      }
    }
  }
  // Keys are match ids and shared keys; a set whose ids are not dense gets no bound.
  constexpr uint64_t kMostKeys = uint64_t{1} << 24;
  const uint64_t keySpace = sharing ? sharedBase + tables.partLinks.size() : sharedBase;
  chainKeySpace = direct && keySpace <= kMostKeys ? static_cast<size_t>(keySpace) : 0;
  linkPlans.clear();
  linkPlans.reserve(linkCount);
  planStart.assign(1, 0);
  planStart.reserve(tables.partLinks.size() + 1);
  size_t n = 0;
  for (const auto& list : tables.partLinks) {
    for (const PartLink& k : list) {
      if (shared[n++]) continue;
      LinkPlan plan;
      const size_t m = slot(k.matchId);
      if (damaged) {
        plan.signatureRecord = LinkPlan::kAnyRecord;
      } else if (recordOf[m] != kUnset) {
        plan.signatureRecord = recordOf[m];
      }
      plan.recordOffset = k.recordOffset;
      plan.matchId = k.matchId;
      plan.reach = static_cast<int32_t>(reachOf[m]);
      plan.previousKey = k.previousMatchId;
      if (k.previousMatchId != 0 && sharing && sharedKeyOf[slot(k.previousMatchId)] != 0)
        plan.previousKey = sharedKeyOf[slot(k.previousMatchId)];
      plan.nearest = k.minimumGap == PartLink::kNoGap ? 1 : k.minimumGap;
      plan.farthest = k.maximumGap == PartLink::kNoGap ? static_cast<int32_t>(kOpenGapWindow) : k.maximumGap;
      linkPlans.push_back(plan);
    }
    planStart.push_back(static_cast<uint32_t>(linkPlans.size()));
  }
  planRuns();
}

// A part made of one byte repeated (a stretch of zeros, padding) is found by the automaton at
// every position of every run of that byte, millions of times in a library, and each hit then
// walks the chain state. Such a part leaves the automaton when every role it has can be answered
// from the buffer itself, which match has whole; a chain keeps only starts its signature's
// location accepts, so all that matters is whether a run lies in the window, never which one:
// - the shared first part of signatures located anywhere: a later part's search for its key
//   asks whether a run at least as long as the part ends inside the window;
// - the last part of a signature: when the part before it keeps an end, the window after that
//   end is searched for such a run.
// A part with any other role (a single-part signature, a middle part, a first part whose
// signature has a location), or one whose predecessor is itself answered from runs, stays.
void BinarySignatureMatcher::planRuns() {
  runParts.clear();
  forwardRuns.clear();
  searchedParts.clear();
  shortestRun.fill(0);
  for (LinkPlan& plan : linkPlans) {
    plan.runPart = plan.searchedPart = -1;
    plan.forwardFirst = plan.forwardCount = 0;
  }
  for (SharedStart& s : sharedStarts) {
    s.forwardFirst = s.forwardCount = 0;
    s.searched = false;
  }
  if (!partMatcher || !partMatcher->built()) return;
  bool damaged = false;
  for (const LinkPlan& plan : linkPlans) damaged = damaged || plan.signatureRecord == LinkPlan::kAnyRecord;
  if (verbose || damaged) {
    partMatcher->silence({});
    return;
  }
  auto plansOf = [&](uint32_t id) {
    return std::pair{linkPlans.data() + planStart[id], linkPlans.data() + planStart[id + 1]};
  };
  std::map<uint32_t, PatternMatcher::ByteRun> candidates;  // by pattern id
  for (const PatternMatcher::ByteRun& run : partMatcher->byteRuns()) {
    if (run.id <= 0 || static_cast<size_t>(run.id) + 1 >= planStart.size()) continue;
    bool answerable = true;
    for (auto [plan, last] = plansOf(static_cast<uint32_t>(run.id)); plan != last && answerable; ++plan)
      answerable = plan->previousKey != 0 && plan->recordOffset != -1;
    if (answerable) candidates.emplace(static_cast<uint32_t>(run.id), run);
  }
  std::unordered_map<uint32_t, uint32_t> patternOfSharedKey;
  for (size_t p = 0; p < sharedStarts.size(); ++p)
    if (sharedStarts[p].key != 0) patternOfSharedKey.emplace(sharedStarts[p].key, static_cast<uint32_t>(p));
  auto silencedProducer = [&](uint32_t key) {
    const auto found = patternOfSharedKey.find(key);
    return found != patternOfSharedKey.end() && candidates.count(found->second) != 0;
  };
  for (auto it = candidates.begin(); it != candidates.end();) {
    bool keep = true;
    for (auto [plan, last] = plansOf(it->first); plan != last && keep; ++plan)
      keep = !silencedProducer(plan->previousKey);
    it = keep ? std::next(it) : candidates.erase(it);
  }
  std::vector<int32_t> ids;
  for (const auto& [id, run] : candidates) ids.push_back(static_cast<int32_t>(id));
  std::vector<int32_t> silenced = planSearchedStarts(ids);
  silenced.insert(silenced.end(), ids.begin(), ids.end());
  // An automaton that cannot leave parts out (it walks one-byte anchors) finds every part; the
  // searched parts only need it when some leave.
  if (!partMatcher->silence(silenced) && !silenced.empty()) {
    partMatcher->silence({});
    searchedParts.clear();
    for (LinkPlan& plan : linkPlans) plan.searchedPart = -1;
    for (SharedStart& s : sharedStarts) s.searched = false;
    return;
  }

  std::unordered_map<uint32_t, int32_t> runPartOfKey;
  for (const auto& [id, run] : candidates) {
    shortestRun[run.value] = shortestRun[run.value] == 0 ? run.length : std::min(shortestRun[run.value], run.length);
    if (id < sharedStarts.size() && sharedStarts[id].key != 0) {
      runPartOfKey.emplace(sharedStarts[id].key, static_cast<int32_t>(runParts.size()));
      runParts.push_back(RunPart{run.value, run.length});
    }
  }
  std::vector<std::pair<uint32_t, ForwardRun>> forwards;  // by the key of the part before
  for (const auto& [id, run] : candidates) {
    for (auto [plan, last] = plansOf(id); plan != last; ++plan)
      forwards.emplace_back(plan->previousKey, ForwardRun{RunPart{run.value, run.length}, run.reportBack, plan->nearest,
                                                          plan->farthest, plan->recordOffset, plan->signatureRecord});
  }
  std::stable_sort(forwards.begin(), forwards.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> forwardOfKey;  // first, count
  for (const auto& [key, forward] : forwards) {
    auto& range = forwardOfKey.try_emplace(key, static_cast<uint32_t>(forwardRuns.size()), 0).first->second;
    ++range.second;
    forwardRuns.push_back(forward);
  }
  for (LinkPlan& plan : linkPlans) {
    if (plan.previousKey != 0) {
      const auto run = runPartOfKey.find(plan.previousKey);
      if (run != runPartOfKey.end()) plan.runPart = run->second;
    }
    // A step that keeps an end under its match id.
    if (plan.recordOffset == -1) {
      const auto forward = forwardOfKey.find(plan.matchId);
      if (forward != forwardOfKey.end()) std::tie(plan.forwardFirst, plan.forwardCount) = forward->second;
    }
  }
  for (SharedStart& s : sharedStarts) {
    const auto forward = s.key != 0 ? forwardOfKey.find(s.key) : forwardOfKey.end();
    if (forward != forwardOfKey.end()) std::tie(s.forwardFirst, s.forwardCount) = forward->second;
  }
}

// A shared first part found densely (zeros with a masked byte here and there, runs of spaces)
// keeps an end at each of its hits, though the rare parts after it look for one only now and
// then. Its ends are left unkept, and each next part looks in the buffer instead, when
// - every part after it allows a gap of at most kSearchedGapWidth end positions, so a search
//   tries few places;
// - it is no run part, and no run part follows it (their search starts from kept ends).
// The search finds what the ends would have held: an occurrence of the part inside one scanned
// region (as the automaton sees it) ending in the window. The automaton reports such an
// occurrence before the next part's hit, which begins after it, so the end would have been
// kept by then; ends in a window a part still looks at are never pruned; and which start is
// found does not matter, as every start of a shared part is accepted. The parts that have no
// other role leave the automaton: their ids are returned. runIds: the run parts leaving it.
std::vector<int32_t> BinarySignatureMatcher::planSearchedStarts(const std::vector<int32_t>& runIds) {
  std::vector<int32_t> leaving;
  std::unordered_map<uint32_t, uint32_t> patternOfSharedKey;
  for (size_t p = 0; p < sharedStarts.size(); ++p)
    if (sharedStarts[p].key != 0) patternOfSharedKey.emplace(sharedStarts[p].key, static_cast<uint32_t>(p));
  // Per shared key: whether every part after it allows the search, and those parts' steps.
  struct After {
    bool searchable = true;
    std::vector<uint32_t> steps;
  };
  std::unordered_map<uint32_t, After> after;
  auto isRunPart = [&](uint32_t id) {
    return std::binary_search(runIds.begin(), runIds.end(), static_cast<int32_t>(id));
  };
  for (size_t id = 0; id + 1 < planStart.size(); ++id) {
    for (uint32_t q = planStart[id]; q < planStart[id + 1]; ++q) {
      const LinkPlan& plan = linkPlans[q];
      if (plan.previousKey == 0 || !patternOfSharedKey.count(plan.previousKey)) continue;
      const bool narrow = int64_t{plan.farthest} - plan.nearest < kSearchedGapWidth;
      After& next = after[plan.previousKey];
      next.searchable = next.searchable && narrow && !isRunPart(static_cast<uint32_t>(id));
      next.steps.push_back(q);
    }
  }
  for (PatternMatcher::DenseWindow& dense : partMatcher->denseWindows()) {
    const size_t p = static_cast<size_t>(dense.id);
    if (p >= sharedStarts.size() || sharedStarts[p].key == 0 || isRunPart(static_cast<uint32_t>(p))) continue;
    const auto next = after.find(sharedStarts[p].key);
    if (next == after.end() || !next->second.searchable) continue;
    sharedStarts[p].searched = true;
    for (const uint32_t q : next->second.steps) linkPlans[q].searchedPart = static_cast<int32_t>(searchedParts.size());
    searchedParts.push_back(SearchedPart{std::move(dense.bytes), std::move(dense.mask)});
    if (planStart[p] == planStart[p + 1]) leaving.push_back(dense.id);
  }
  return leaving;
}
