#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engines/matcher/MatcherTables.h"
#include "engines/matcher/PatternMatcher.h"
#include "engines/matcher/RollingChecksumIndex.h"
#include "engines/matcher/SignatureHit.h"
#include "engines/matcher/SignatureRecordFile.h"

class PeParser;

// The byte-pattern signature store of one signature unit. Single-part signatures live in one
// automaton whose pattern ids map to records; the parts of gapped signatures live in a second
// automaton whose pattern ids map to PartLink lists that chain the parts. A match runs the
// part automaton on the calling thread while one of the matcher's workers runs the single-part
// automaton (small buffers run both on the caller, where a hand-off costs more than it saves, and
// so does every buffer while enough callers match at once, or enough threads of pooled scans
// run, to keep the processors busy).
//
// Building (create, addSignature, save) and loading run on one thread before the matcher is
// shared; match may then be called from any number of threads.
class BinarySignatureMatcher {
 public:
  static constexpr int kWorkers = 10;
  static constexpr uint64_t kWholeScanLimit = 0x100000;  // larger buffers are scanned in regions
  static constexpr uint64_t kEdge = 0x80000;

  // Held by each thread of a scan that runs on a pool of threads, for as long as the thread
  // lives. Such threads keep the processors busy between them even while few of them are
  // matching at the moment (hashing takes most of a file's time), so each counts as a caller
  // throughout: a second thread for one of their buffers would only wait for a processor.
  class PoolThread {
   public:
    PoolThread();
    ~PoolThread();
    PoolThread(const PoolThread&) = delete;
    PoolThread& operator=(const PoolThread&) = delete;
  };

  // Chain state of one match call, counted in runs of consecutive chain ends (a run of zeros is
  // one; a match id whose ends are scattered holds a fixed bitmap instead). The budget is a last
  // resort against data that is hostile to hundreds of signatures at once; every match id keeps
  // a small quota even then, so common parts cannot crowd out rare ones.
  static constexpr size_t kMaxChainPerCall = 1u << 19;
  static constexpr size_t kChainQuotaPerMatchId = 64;

  // How far an open gap reaches.
  static constexpr int64_t kOpenGapWindow = 65536;

  // Below this many region bytes the single-part scan runs on the caller.
  static constexpr uint64_t kInlineScanBytes = 0x10000;

  struct Region {
    uint64_t offset;
    uint64_t length;
    bool operator==(const Region& o) const { return offset == o.offset && length == o.length; }
  };

  explicit BinarySignatureMatcher(const std::string& name);
  ~BinarySignatureMatcher();
  BinarySignatureMatcher(const BinarySignatureMatcher&) = delete;
  BinarySignatureMatcher& operator=(const BinarySignatureMatcher&) = delete;

  void setOptionFlag(int) {}
  void setOptionValue(int) {}
  // Verbose mode prints every hit, so it searches every part of every signature.
  void setVerbose(bool on);
  void setPath(const std::string& base);
  int exists() const;
  int create();

  // 1 when compiled, 0 when rejected. Both texts are converted to upper case in place.
  int addSignature(int32_t id, std::string& location, std::string& pattern, bool strict);
  void save();
  int load();

  // Ids of the signatures found, ascending, each once; empty when stop is set on entry or when
  // suppress is set.
  std::vector<uint32_t> match(const uint8_t* data, uint64_t size, const PeParser* pe, const int32_t* stop,
                              bool suppress);

  static bool locationMatches(uint64_t dataSize, const PeParser* pe, uint64_t hitOffset, const std::string& location);
  // The hit offsets a location accepts: from .. from + span; false when it accepts none.
  static bool locationWindow(uint64_t dataSize, const PeParser* pe, const std::string& location, uint64_t& from,
                             uint64_t& span);
  static std::vector<Region> chooseRegions(uint64_t size, const PeParser* pe);

  const std::string& name() const { return name_; }
  bool isCommitted() const { return committed; }
  int32_t signatureCount() const { return tables.signatureCount; }
  const MatcherTables& matcherTables() const { return tables; }
  const PatternMatcher& singleParts() const { return *singlePartMatcher; }
  const PatternMatcher& parts() const { return *partMatcher; }
  const RollingChecksumIndex& rolling() const { return *rollingIndex; }
  // Process-wide count of numbered compilation messages printed so far.
  static int messageCount();

 private:
  struct ScanJob;
  struct ChainState;
  struct RecordCache;

  // One step a hit of a part takes, derived from its part links at save and load time: the
  // record of the signature the link belongs to (kNoRecord when no last part carries one, so its
  // chains can never complete; kAnyRecord when damaged links make it ambiguous), and the widest
  // gap the next part allows. The first part of a signature whose location takes any start has
  // no step: its ends are the part's own hits, the same for every such signature, so they are
  // kept once per part (see sharedStarts) instead of once per signature, and a common part that
  // begins hundreds of signatures does not walk past all of them on every hit.
  struct LinkPlan {
    static constexpr int32_t kNoRecord = -1;
    static constexpr int32_t kAnyRecord = -2;
    int32_t signatureRecord = kNoRecord;
    int32_t recordOffset = -1;  // the link's own: set on the last part of a signature
    uint32_t matchId = 0;
    // The chains a later part looks in: its previous match id, or the shared key of the part
    // before it; 0 for a first part.
    uint32_t previousKey = 0;
    int32_t reach = 0;
    // A later part looks for ends from nearest to farthest bytes before its hit.
    int32_t nearest = 0;
    int32_t farthest = 0;
    // The ends previousKey stands for are the buffer's runs of runParts[runPart] (-1: none).
    int32_t runPart = -1;
    // Or the buffer's occurrences of searchedParts[searchedPart] (-1: none).
    int32_t searchedPart = -1;
    // Run parts that end a signature after the key this step keeps (matchId):
    // forwardRuns[forwardFirst] .. forwardRuns[forwardFirst + forwardCount - 1].
    uint32_t forwardFirst = 0;
    uint32_t forwardCount = 0;
  };
  // Per part-matcher pattern id: the chain key of its shared first-part ends (0: none) and the
  // widest gap any of those signatures' next part allows.
  struct SharedStart {
    uint32_t key = 0;
    int64_t reach = 0;
    uint32_t forwardFirst = 0;  // as in LinkPlan, for the ends kept under key
    uint32_t forwardCount = 0;
    bool searched = false;  // no ends are kept: the parts after it search the buffer instead
  };
  // A shared first part that the scan finds densely (its window is one byte value repeated,
  // see PatternMatcher::denseWindows), whose next parts all allow a narrow gap: keeping an end
  // at each of its millions of hits cost more than looking, at each hit of a next part, whether
  // it occurs in the few bytes that gap allows (see planSearchedStarts). When it has no role
  // but this one it also leaves the part automaton.
  struct SearchedPart {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> mask;
  };
  static constexpr int32_t kSearchedGapWidth = 64;  // most end positions one search tries
  // A part that is one byte repeated is left out of the part automaton, which would find it at
  // every position of every run of that byte (zero-filled stretches), and its roles are answered
  // from the buffer's runs instead (see planRuns).
  struct RunPart {
    uint8_t value = 0;
    uint16_t length = 0;
  };
  // A run part that is the last part of a signature: found in the window after an end kept
  // under the key of the part before it.
  struct ForwardRun {
    RunPart run;
    uint32_t reportBack = 0;  // where the automaton would have reported it (PatternMatcher::ByteRun)
    int32_t nearest = 0;
    int32_t farthest = 0;
    int32_t recordOffset = -1;
    int32_t signatureRecord = -1;
  };
  struct RunSearch;

  void workerMain(int index);
  void runJob(ScanJob& job) const;
  void planChains();
  void planRuns();
  std::vector<int32_t> planSearchedStarts(const std::vector<int32_t>& runIds);
  int32_t writeRecord(int32_t id, const std::string& location, bool hasRolling, int32_t window, uint32_t checksum,
                      const uint8_t* digest);
  void chainHit(ChainState& chain, RecordCache& cache, RunSearch& runs, uint32_t patternId, int64_t offset,
                uint16_t length, std::vector<SignatureHit>& out) const;
  void keepEnd(ChainState& chain, RunSearch& runs, uint32_t key, int64_t reach, int64_t end, int64_t start,
               uint32_t forwardFirst, uint32_t forwardCount) const;
  bool chainCanComplete(RecordCache& cache, int32_t signatureRecord, int64_t start) const;
  void emitHit(RecordCache& cache, int32_t recordOffset, int64_t offset, std::vector<SignatureHit>& out) const;
  void printHit(const SignatureHit& hit, const PeParser* pe) const;

  std::string name_;
  MatcherTables tables;
  // The steps of part-matcher pattern id p are linkPlans[planStart[p]] .. linkPlans[planStart[p + 1] - 1],
  // in the order of its part links.
  std::vector<LinkPlan> linkPlans;
  std::vector<uint32_t> planStart;
  std::vector<SharedStart> sharedStarts;
  std::vector<RunPart> runParts;
  std::vector<ForwardRun> forwardRuns;
  std::vector<SearchedPart> searchedParts;
  // The shortest run part of each byte value (0: none), the least run the buffer search keeps.
  std::array<uint16_t, 256> shortestRun{};
  // Every chain key lies below this (0: unbounded, as a damaged index may name any id).
  size_t chainKeySpace = 0;
  std::unique_ptr<PatternMatcher> singlePartMatcher;
  std::unique_ptr<PatternMatcher> partMatcher;
  std::unique_ptr<RollingChecksumIndex> rollingIndex;
  SignatureRecordFile recordFile;
  std::string recordPath;
  std::string indexPath;
  bool verbose = false;
  bool committed = false;

  std::mutex poolMutex;
  std::condition_variable poolCondition;
  bool stopping = false;           // under poolMutex
  std::deque<ScanJob*> jobQueue;   // under poolMutex
  std::atomic<int> matchCalls{0};  // match calls under way
  std::vector<std::thread> workers;
};
