/*
 * Runs whole scans through Scanner with fake engine stages, a fake clean-file cache and fake
 * parsers, and checks which of them are called, in what order and with what outcome. The fixture
 * sets the hooks, cache and stage table, calls Scanner::begin and then publishes a database with
 * rules and units. A scan may be answered by the path exceptions or the cache; otherwise the file
 * is opened, typed and passed to the stages, after which a clean result may be marked in the
 * cache. The fakes record into globals that SetUp clears, and TearDown detaches them again.
 */
#include <fcntl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "common/SilentMountChecks.h"
#include "foundation/Log.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"
#include "foundation/VerifiedPath.h"
#include "foundation/support/LogTestHooks.h"
#include "foundation/VlPerfMon.h"
#include "foundation/support/VlPerfMonTestPeer.h"
#include "scanner/core/Scanner.h"
#include "scanner/support/FakeUnits.h"
#include "scanner/support/ScannerTestSupport.h"

namespace {

// ---- Recording stand-ins for the engine layer and the hash cache ----

using Behaviour = std::function<void(const FileStageInput&, DetectionList&, bool&)>;
// The stages in the order they were called. It is global because the stage table is filled with
// plain functions, which cannot carry a pointer to the fixture.
std::vector<ScanStage> stagesRun;
// What a stage does beyond being recorded. A stage without an entry reports no detection and
// leaves the completed flag alone.
std::map<ScanStage, Behaviour> behaviours;

template <ScanStage S>
DetectionList fakeStage(const FileStageInput& input, bool& completed) {
  // Recorded before the behaviour runs, so a stage that throws still counts as run. The hits are
  // local and are lost with the exception.
  stagesRun.push_back(S);
  DetectionList hits;
  if (auto it = behaviours.find(S); it != behaviours.end()) it->second(input, hits, completed);
  return hits;
}

// What the fake cache and the report hook saw, together with the switches for the cache's answers.
// Tests start over by assigning a new HookLog, which also turns the switches off.
struct HookLog {
  int known = 0, knownOnAccess = 0, marked = 0, postScan = 0;
  bool answerKnown = false;
  bool throwOnKnown = false;
  std::wstring markedPath;
  uint32_t markedHashFlags = 0;
  int markedDigests = 0;  // how many of the three digests came with the last mark
  std::vector<uint8_t> markedMd5;
  FileStamp markedScanned;
} hookLog;
// Set by the fixture's scan() for the length of one call, so that markClean can see which digests
// the result held at that moment. It is null when a mark runs after the scan has returned.
FileScanResult* currentResult = nullptr;

// The clean-file cache as the flow asks it, counted by kind of question.
class FakeCleanCache : public CleanFileCache {
 public:
  bool isKnownClean(const CleanFileQuery& file) override {
    // Counted before the possible throw, so a question that fails is still on record.
    ++(file.onAccess ? hookLog.knownOnAccess : hookLog.known);
    if (hookLog.throwOnKnown) throw std::runtime_error("cache broken");
    return hookLog.answerKnown;
  }
  void markClean(const CleanFileQuery& file, const uint8_t* sha256, const uint8_t* sha1, const uint8_t* md5) override {
    ++hookLog.marked;
    hookLog.markedPath = file.path;
    if (currentResult) hookLog.markedHashFlags = currentResult->hashFlags;
    // Digests arrive as pointers that may be null. Each comparison adds 0 or 1, so 3 means that
    // all of them were supplied.
    hookLog.markedDigests = (sha256 != nullptr) + (sha1 != nullptr) + (md5 != nullptr);
    // The bytes are copied, because the log is read after this call, when the caller's buffer may
    // be gone.
    hookLog.markedMd5 = md5 ? std::vector<uint8_t>(md5, md5 + 16) : std::vector<uint8_t>();
    hookLog.markedScanned = file.scanned;
  }
} fakeCleanCache;
void postScanReport(const FileScanRequest&, const ScanReportRecord&) { ++hookLog.postScan; }

// Application control: a view that starts with "MZ" counts as a valid image.
bool readPeFacts(const uint8_t* view, uint64_t length, ScanStageTable::PeFacts& facts) {
  // The length is tested first so that a view shorter than two bytes is not read past its end.
  if (length < 2 || view[0] != 'M' || view[1] != 'Z') return false;
  // Fixed facts, which the application control test expects to find in the result unchanged.
  facts.characteristics = 0x102;
  facts.hasSubsystem = true;
  facts.subsystem = 2;
  return true;
}

// Message parsers: the "message" file's text is the body, or one attachment per line.
int httpBody(const std::string& path, std::string& body) {
  const std::vector<uint8_t> bytes = readBytes(path);
  // A message without content returns 1; the 0 below tells the caller that the body has been
  // filled in.
  if (bytes.empty()) return 1;
  body.assign(bytes.begin(), bytes.end());
  return 0;
}
// Each newline ends an attachment, so text after the last newline is dropped and test mails must
// end with one. The stop flag is not looked at here.
int mimeAttachments(const std::string& path, const std::atomic<int32_t>&, std::vector<std::string>& attachments) {
  const std::vector<uint8_t> bytes = readBytes(path);
  std::string text(bytes.begin(), bytes.end()), line;
  for (char c : text) {
    if (c == '\n') {
      attachments.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return 0;
}

// pread works with its own offset and does not move the position of the descriptor, so a stage can
// look at the whole file without disturbing the scan. Reading stops at the end of the file or at
// an error.
std::string readAll(int fd) {
  std::string text;
  char buffer[256];
  ssize_t n;
  off_t offset = 0;
  while ((n = pread(fd, buffer, sizeof buffer, offset)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

// The count includes the dot entries and the descriptor opened for the listing itself. That
// surplus is the same each time, so compare two counts and do not read one as an exact number.
int openDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

std::wstring wide(const std::string& text) { return fromUtf8(text); }

// Starts with 25 50 44 46, the bytes the pdf rule of the fixture looks for, so it is typed by
// content whatever its name.
const std::vector<uint8_t> kPdf = {'%', 'P', 'D', 'F', '-', '1', '.', '7', '\n'};
// Starts with 4D 5A, which satisfies both the pe rule and the fake readPeFacts.
const std::vector<uint8_t> kPe = {'M', 'Z', 0x90, 0, 3, 0, 0, 0, 4, 0};
// Fits no content rule, so its types depend on the file name alone.
const std::vector<uint8_t> kText = {'h', 'e', 'l', 'l', 'o', '\n'};

// Gives each test a running Scanner with all ten stages faked, a temporary data directory and a
// published database. Scans go through scan(), which links the result to the fake cache while the
// call lasts.
class ScanFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stagesRun.clear();
    behaviours.clear();
    hookLog = HookLog();
    currentResult = nullptr;
    // The trailing slash is needed, since file and folder names are appended to this directly.
    data_ = dir_.path() + "/data/";
    ASSERT_EQ(mkdir(data_.c_str(), 0700), 0);
    // The message scans put their scratch files in this folder.
    ASSERT_EQ(mkdir((data_ + "Temp").c_str(), 0700), 0);

    ScannerHooks hooks;
    hooks.postScanReport = &postScanReport;
    Scanner::setHooks(hooks);
    Scanner::setCleanCache(&fakeCleanCache);
    // Each entry pairs a function with the unit slot it depends on. If the published database has
    // no unit in that slot, the stage is skipped, so both halves are needed for a stage to run.
    ScanStageTable table;
    table.file[int(ScanStage::Pe)] = {UnitSlot::Pe, &fakeStage<ScanStage::Pe>};
    table.file[int(ScanStage::PeHeuristics)] = {UnitSlot::PeHeuristics, &fakeStage<ScanStage::PeHeuristics>};
    table.file[int(ScanStage::Script)] = {UnitSlot::Script, &fakeStage<ScanStage::Script>};
    table.file[int(ScanStage::Rtf)] = {UnitSlot::Rtf, &fakeStage<ScanStage::Rtf>};
    table.file[int(ScanStage::Pdf)] = {UnitSlot::Pdf, &fakeStage<ScanStage::Pdf>};
    table.file[int(ScanStage::Office)] = {UnitSlot::Office, &fakeStage<ScanStage::Office>};
    table.file[int(ScanStage::ScriptHeuristics)] = {UnitSlot::ScriptHeuristics,
                                                    &fakeStage<ScanStage::ScriptHeuristics>};
    table.file[int(ScanStage::PathNames)] = {UnitSlot::PathNames, &fakeStage<ScanStage::PathNames>};
    table.file[int(ScanStage::UnknownContent)] = {UnitSlot::UnknownContent, &fakeStage<ScanStage::UnknownContent>};
    table.file[int(ScanStage::AnyContent)] = {UnitSlot::AnyContent, &fakeStage<ScanStage::AnyContent>};
    table.readPeFacts = &readPeFacts;
    table.httpMessageBody = &httpBody;
    table.mimeAttachments = &mimeAttachments;
    Scanner::setStageTable(table);
    // Comes after the hooks, cache and table are in place, and before the first database is
    // published.
    Scanner::begin(wide(data_).c_str());
    // The path roads keep the root folder and the mount table open from their first use on: the
    // descriptor counts below are of one scan alone.
    UniqueFd(openPathNoLinks(data_, nullptr));
    publish(true);
  }
  // The hooks, cache and table belong to Scanner as a whole and would outlast this fixture. They
  // are replaced by empty ones after end(), so that later tests do not call into these fakes.
  void TearDown() override {
    Scanner::end();
    Scanner::setHooks(ScannerHooks());
    Scanner::setCleanCache(nullptr);
    Scanner::setStageTable(ScanStageTable());
  }

  // Builds a database with a unit for every faked stage and makes it the current one. The object
  // is handed over to Scanner and not deleted here. Tests may call this again to switch rules in
  // mid-test.
  void publish(bool withRules) {
    auto* database = new SignatureDatabase;
    database->generation = 7;
    database->malwareFlags = std::make_unique<MalwareFlagTable>();
    database->fileTypeRules = std::make_unique<RulePatternSet>();
    // Without rules the set is still there but empty. That is a case of its own: classified scans
    // then use the fallback tag instead of finding no type.
    if (withRules) {
      // Two rules go by name alone, pe goes by content alone, and pdf accepts either. zz has no
      // stage of its own, which makes it the example of an unknown type.
      for (const auto& [name, rule] : std::vector<std::pair<std::string, std::string>>{
               {"pe", "off,0,4D5A"}, {"pdf", "off,0,25504446|ext,pdf"}, {"js", "ext,js"}, {"zz", "ext,zz"}}) {
        EXPECT_TRUE(database->fileTypeRules->addRule(name, rule));
      }
    }
    database->unit(UnitSlot::Pe) = fakeUnit();
    database->unit(UnitSlot::PeHeuristics) = fakeUnit();
    database->unit(UnitSlot::UnknownContent) = fakeUnit();
    database->unit(UnitSlot::AnyContent) = fakeUnit();
    database->unit(UnitSlot::Script) = fakeUnit();
    database->unit(UnitSlot::Rtf) = fakeUnit();
    database->unit(UnitSlot::Pdf) = fakeUnit();
    database->unit(UnitSlot::Office) = fakeUnit();
    database->unit(UnitSlot::ScriptHeuristics) = fakeUnit();
    database->unit(UnitSlot::PathNames) = fakeUnit();
    Scanner::publishDatabase(database);
  }

  // Files to be scanned are put beside the data directory, not inside it, so they do not mix with
  // the scratch files.
  std::string file(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(writeBytes(path, bytes));
    return path;
  }

  // An on-demand virus scan by path. Options of 0 ask for every stage, whatever the type of the
  // file.
  FileScanRequest request(const std::string& path, uint32_t options = 0) {
    FileScanRequest r;
    r.flags = kScanVirus;
    r.path = wide(path);
    r.options = options;
    return r;
  }

  int32_t scan(const FileScanRequest& r, FileScanResult& result) {
    // Cleared again right after the call, because the result usually lives on the caller's stack
    // and a later mark must not reach it.
    currentResult = &result;
    const int32_t code = Scanner::scanFile(r, result);
    currentResult = nullptr;
    return code;
  }

  TempDir dir_;
  std::string data_;
};

using S = ScanStage;

// Checks how type tags pick the stages when only classified files are wanted, and that without
// this option all ten run in a fixed order.
TEST_F(ScanFlowTest, StagesFollowTheFileTypes) {
  struct Case {
    const char* label;
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t options;
    // Limits the tags that count; an empty set means no limit. In the filter case the name x.pdf
    // would add pdf, but only pe is enabled, so the Pdf stage stays out.
    std::set<std::string> enabled;
    bool emptyRules;
    std::set<std::string> tags;
    std::vector<S> stages;
  };
  const uint32_t only = kOptionClassifiedOnly;
  // In the classified cases PathNames runs even without a tag, and AnyContent needs at least one.
  // UnknownContent joins in when a tag has no stage of its own, as with zz or the fallback tag.
  const std::vector<Case> cases = {
      {"pdf only", "a.bin", kPdf, only, {}, false, {"pdf"}, {S::Pdf, S::PathNames, S::AnyContent}},
      {"pdf and a tag without stage",
       "a.zz",
       kPdf,
       only,
       {},
       false,
       {"pdf", "zz"},
       {S::Pdf, S::PathNames, S::UnknownContent, S::AnyContent}},
      {"no tag", "a.bin", kText, only, {}, false, {}, {S::PathNames}},
      {"script", "a.js", kText, only, {}, false, {"js"}, {S::Script, S::PathNames, S::AnyContent}},
      {"enabled types filter",
       "x.pdf",
       kPe,
       only,
       {"pe"},
       false,
       {"pe"},
       {S::Pe, S::PeHeuristics, S::PathNames, S::AnyContent}},
      {"fallback tag", "a.bin", kText, only, {}, true, {"xxxxx"}, {S::PathNames, S::UnknownContent, S::AnyContent}},
      {"every stage without the option",
       "a.bin",
       kText,
       0,
       {},
       false,
       {},
       {S::Pe, S::PeHeuristics, S::Script, S::Rtf, S::Pdf, S::Office, S::ScriptHeuristics, S::PathNames,
        S::UnknownContent, S::AnyContent}},
  };
  for (const Case& c : cases) {
    // Published anew for each case, so a case with empty rules does not affect the one after it.
    publish(!c.emptyRules);
    stagesRun.clear();
    FileScanRequest r = request(file(c.name, c.bytes), c.options);
    // The request holds a pointer into the table of cases, which lives until the loop is over.
    r.enabledTypes = &c.enabled;
    FileScanResult result;
    EXPECT_EQ(scan(r, result), kScanAnswered) << c.label;
    EXPECT_EQ(result.typeTags, c.tags) << c.label;
    EXPECT_EQ(stagesRun, c.stages) << c.label;
    EXPECT_EQ(result.done, 1) << c.label;
    EXPECT_EQ(result.complete, 1) << c.label;
  }
}

TEST_F(ScanFlowTest, UnknownContentStageSeesTheTagsAndAbsentUnitsAreSkipped) {
  // Starts with a value no rule produces, so a stage that was not called is told apart from one
  // that saw no tags.
  std::set<std::string> seen = {"-"};
  behaviours[S::UnknownContent] = [&](const FileStageInput& in, DetectionList&, bool&) { seen = in.typeTags; };
  FileScanResult result;
  scan(request(file("a.zz", kPdf), kOptionClassifiedOnly), result);
  EXPECT_EQ(seen, (std::set<std::string>{"pdf", "zz"}));

  // The empty database has no script-heuristics unit: its stage is skipped, not called.
  {
    // The reference is held inside this block alone and is given back before the next database is
    // published.
    Scanner::DatabaseReference database;
    ASSERT_TRUE(database);
  }
  auto* database = new SignatureDatabase;
  database->fileTypeRules = std::make_unique<RulePatternSet>();
  // One unit for ten stages. The scan below asks for all of them, so nine have to be passed over
  // for lack of a unit.
  database->unit(UnitSlot::PathNames) = fakeUnit();
  Scanner::publishDatabase(database);
  stagesRun.clear();
  FileScanResult second;
  EXPECT_EQ(scan(request(file("b.bin", kText)), second), kScanAnswered);
  EXPECT_EQ(stagesRun, std::vector<S>{S::PathNames});
}

// Walks through the conditions under which the cache is asked before a scan and told afterwards.
// The first cases scan a path that does not exist, so the return code shows how far the flow got.
TEST_F(ScanFlowTest, HashCacheShortcut) {
  const std::string missing = dir_.file("never-created");
  struct Case {
    const char* label;
    // The first four are copied into the request; the last one is the answer the fake cache gives
    // if it is asked.
    bool onAccess, noCache, noCacheQuery, extractedCopy, known;
    int32_t code;
    uint8_t verdict, done;
    // On-access questions are counted apart from the others, so the table also proves that the
    // request's scan kind reaches the cache.
    int askedKnown, askedOnAccess;
  };
  const std::vector<Case> cases = {
      // Known clean: answered before the file is opened (it doesn't even exist).
      {"known", false, false, false, false, true, kScanAnswered, 5, 1, 1, 0},
      {"known on access", true, false, false, false, true, kScanAnswered, 5, 1, 0, 1},
      {"no cache", false, true, false, false, true, kScanNotOpened, 0, 0, 0, 0},
      {"no cache query", false, false, true, false, true, kScanNotOpened, 0, 0, 0, 0},
      {"extracted copy", false, false, false, true, true, kScanNotOpened, 0, 0, 0, 0},
      {"not known", false, false, false, false, false, kScanNotOpened, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    hookLog = HookLog();
    hookLog.answerKnown = c.known;
    // A cache hit ends in kScanAnswered without touching the path. Anything that goes on to open
    // the file ends in kScanNotOpened, and in neither case does a stage run.
    FileScanRequest r = request(missing);
    r.onAccess = c.onAccess;
    r.noCache = c.noCache;
    r.noCacheQuery = c.noCacheQuery;
    r.extractedCopy = c.extractedCopy;
    FileScanResult result;
    EXPECT_EQ(scan(r, result), c.code) << c.label;
    EXPECT_EQ(result.verdict, c.verdict) << c.label;
    EXPECT_EQ(result.done, c.done) << c.label;
    EXPECT_EQ(hookLog.known, c.askedKnown) << c.label;
    EXPECT_EQ(hookLog.knownOnAccess, c.askedOnAccess) << c.label;
    EXPECT_TRUE(stagesRun.empty()) << c.label;
  }
  // A clean result is stored unless the request says no cache, or the file is a copy extracted
  // for this scan alone, whose digests are then not even taken.
  for (const auto& [noCache, extractedCopy, stored] :
       {std::tuple{false, false, true}, std::tuple{true, false, false}, std::tuple{false, true, false}}) {
    hookLog = HookLog();
    FileScanRequest r = request(file("clean.bin", kText));
    r.noCache = noCache;
    r.extractedCopy = extractedCopy;
    FileScanResult result;
    EXPECT_EQ(scan(r, result), kScanAnswered);
    EXPECT_EQ(result.verdict, kNotDetected);
    EXPECT_EQ(hookLog.marked, stored ? 1 : 0);
    // Asking and storing go together here: a request that may not store the result did not ask the
    // cache beforehand either.
    EXPECT_EQ(hookLog.known, stored ? 1 : 0);
    if (extractedCopy) {
      EXPECT_EQ(result.hashFlags, 0u);
    }
  }
  // What isn't cached says why on the trace output.
  {
    // dataDirectory is a global value, so it is kept here and put back at the end of the block.
    const std::wstring savedDirectory = dataDirectory;
    dataDirectory = wide(data_);
    const std::string document = R"({"EnabledOutputDebugString": true})";
    ASSERT_TRUE(writeBytes(data_ + "debugConfigJson", std::vector<uint8_t>(document.begin(), document.end())));
    // Reset once the configuration file is written, so that the setting in it takes effect for the
    // scan below.
    resetTraceGateForTesting();
    const std::string path = file("uncached.bin", kText);
    FileScanRequest r = request(path);
    r.noCache = 1;
    FileScanResult result;
    // Capturing begins just before the scan and ends right after it, so the text searched below
    // comes from this scan.
    testing::internal::CaptureStderr();
    scan(r, result);
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("PCDB: won't cache (sbc 1 dupc 1 log ) " + path), std::string::npos) << trace;
    // The file is removed before the gate is reset, so that the trace is not switched on again for
    // the rest of the process.
    unlink((data_ + "debugConfigJson").c_str());
    resetTraceGateForTesting();
    dataDirectory = savedDirectory;
  }
  // A hash cache that throws counts as "not known" and the scan goes on.
  hookLog = HookLog();
  // The exception must not reach the caller or end the scan: the stages still run and the result
  // is done.
  hookLog.throwOnKnown = true;
  FileScanResult result;
  EXPECT_EQ(scan(request(file("clean2.bin", kText)), result), kScanAnswered);
  EXPECT_EQ(result.done, 1);
  EXPECT_FALSE(stagesRun.empty());
}

// Neither request needs the archive to exist, since nothing is opened and no stage runs. A query
// asks the cache and is finished with that; a mark stores the entry and leaves done at 0.
TEST_F(ScanFlowTest, ArchiveRequestsOnlyTalkToTheCache) {
  FileScanRequest query = request(dir_.file("no-such.zip"));
  query.archiveQuery = 1;
  FileScanResult result;
  EXPECT_EQ(scan(query, result), kScanAnswered);
  EXPECT_EQ(result.verdict, kVerdictArchiveUnknown);
  EXPECT_EQ(result.done, 1);
  FileScanRequest mark = request(dir_.file("no-such.zip"));
  mark.archiveMark = 1;
  FileScanResult marked;
  EXPECT_EQ(scan(mark, marked), kScanAnswered);
  EXPECT_EQ(marked.verdict, kVerdictKnownClean);
  EXPECT_EQ(marked.done, 0);
  EXPECT_EQ(hookLog.marked, 1);
  // The suffix keeps the entry for the archive as a whole apart from the entry for the same path
  // scanned as an ordinary file.
  EXPECT_EQ(hookLog.markedPath, wide(dir_.file("no-such.zip")) + L":::ARCHIVE");
  EXPECT_TRUE(stagesRun.empty());
}

TEST_F(ScanFlowTest, ExceptedPathAndMissingFile) {
  VlPerformance::VlPerfMon& profiler = VlPerformance::VlPerfMon::GetInstance();
  // The profiler is one object for the whole process. Its log is moved into the test's folder, and
  // old counts are cleared so that the 1 expected below stems from this scan.
  VlPerformance::VlPerfMonTestPeer::setLogPath(profiler, dir_.file("profile.log"));
  VlPerformance::VlPerfMonTestPeer::enable(profiler, 0);
  VlPerformance::VlPerfMonTestPeer::clear(profiler);
  // The path is compared in lower case, and the test comes before the open.
  Scanner::loadExceptions(R"({"Exceptions":[{"type":1,"apply":1,"data":"/srv/skip/"}]})",
                          [](const std::wstring& p) { return std::vector<std::wstring>{p}; });
  FileScanResult result;
  // The exception list itself is case-sensitive. This path matches /srv/skip/ because the scan
  // lowers it first, so rule text with capitals would not match here.
  EXPECT_EQ(scan(request("/SRV/Skip/a.bin"), result), kScanAnswered);
  EXPECT_EQ(result.verdict, 0);
  EXPECT_EQ(result.done, 1);
  EXPECT_TRUE(stagesRun.empty());
  // The file does not exist, so an answered scan already means the open was not reached; the count
  // of one names the step that answered.
  EXPECT_NE(profiler.Report().find("         1\tScanner.Scan.PathExclude"), std::string::npos);
  profiler.Disable();

  FileScanResult missing;
  EXPECT_EQ(scan(request(dir_.file("absent.bin")), missing), kScanNotOpened);
  EXPECT_EQ(missing.done, 0);
}

// The result names the very file the engines read, by device and inode, whether the scan opened
// the path or read a descriptor its caller held; a file never opened stays unknown.
TEST_F(ScanFlowTest, ResultCarriesTheIdentityOfTheFileRead) {
  const std::string path = file("a.pdf", kPdf);
  // Same content as the first file, so nothing but the identity can tell which of the two was
  // read.
  const std::string other = file("b.pdf", kPdf);
  struct stat status {
  }, otherStatus{};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  ASSERT_EQ(::stat(other.c_str(), &otherStatus), 0);

  FileScanResult byPath;
  ASSERT_EQ(scan(request(path), byPath), kScanAnswered);
  EXPECT_TRUE(byPath.scannedIdentity.sameAs(status));

  // The held descriptor is what counts, not the name beside it.
  const int held = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  FileScanRequest r = request(path);
  // The path in the request still names a.pdf while the descriptor belongs to b.pdf. The test
  // opened it and closes it itself after the scan.
  r.openedDescriptor = held;
  FileScanResult byDescriptor;
  ASSERT_EQ(scan(r, byDescriptor), kScanAnswered);
  ::close(held);
  EXPECT_TRUE(byDescriptor.scannedIdentity.sameAs(otherStatus));
  EXPECT_FALSE(byDescriptor.scannedIdentity.sameAs(status));

  FileScanResult missing;
  EXPECT_EQ(scan(request(dir_.file("absent.pdf")), missing), kScanNotOpened);
  EXPECT_FALSE(missing.scannedIdentity.known);
}

// Shows which scans take the digests and which reach the cache. A clean file is hashed and marked;
// a detected one is not marked, and if it is a PE image it is not hashed by the scan either.
TEST_F(ScanFlowTest, FakeEngineDetectionAndHashRule) {
  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
    const wchar_t* detection;  // reported by the path-name stage (which always runs), or null
    uint8_t verdict;
    uint32_t hashFlags;
    // How many times the cache was told that the file is clean: once for a clean result, not at
    // all after a detection.
    int marked;
  };
  const std::vector<Case> cases = {
      {"clean PE is hashed before it is cached", kPe, nullptr, 0, kScanHashes, 1},
      {"clean other file is cached with the digests of its one read", kText, nullptr, 0, kScanHashes, 1},
      {"detected other file is hashed, not cached", kText, L"Trojan.Fake", 2, kScanHashes, 0},
      {"detected PE is not hashed here", kPe, L"Trojan.Fake", 2, 0, 0},
  };
  for (const Case& c : cases) {
    hookLog = HookLog();
    // Replaced in each round, and it refers to the current case, so it must not be called after
    // the loop has moved on.
    behaviours[S::PathNames] = [&](const FileStageInput&, DetectionList& hits, bool&) {
      if (c.detection) hits.append(DetectionRecord::forSignature(c.detection));
    };
    FileScanResult result;
    EXPECT_EQ(scan(request(file("f.bin", c.bytes), kOptionClassifiedOnly), result), kScanAnswered) << c.label;
    EXPECT_EQ(result.verdict, c.verdict) << c.label;
    EXPECT_EQ(result.hashFlags, c.hashFlags) << c.label;
    EXPECT_EQ(hookLog.marked, c.marked) << c.label;
    if (c.marked) {
      // The flags seen by the cache during the mark must equal the final ones, which proves that
      // the digests were complete before the mark and not added later.
      EXPECT_EQ(hookLog.markedHashFlags, c.hashFlags) << c.label;
    }
    EXPECT_EQ(result.detections.size(), c.detection ? 1u : 0u) << c.label;
    if (c.detection) {
      EXPECT_EQ(result.detections.front().nameView(), c.detection);
    }
  }
}

// A caller holding an opener (the guard) gets the verdict without the digests only the cache
// wants: they and the mark are left for it to run after its answer, through a descriptor of
// their own. Digests the verdict's own work needs are still taken in the scan.
TEST_F(ScanFlowTest, CleanMarkCanWaitUntilTheCallerHasAnswered) {
  // The expected MD5 of the bytes in kText. It shows that the postponed work hashed the real
  // content of the file.
  const std::vector<uint8_t> helloMd5 = {0xb1, 0x94, 0x6a, 0xc9, 0x24, 0x92, 0xd2, 0x34,
                                         0x7c, 0x62, 0x35, 0xb4, 0xd2, 0x61, 0x11, 0x84};
  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
    // withList hands the scan a place to leave work. Without it, a clean file is marked before the
    // scan returns.
    bool withList, detected;
    size_t leftAfter;  // work left for after the answer
    int markedInScan;
    uint32_t hashFlags;  // the result's, when the scan returns
  };
  const std::vector<Case> cases = {
      {"no list: marked in the scan", kText, false, false, 0, 1, kScanHashes},
      {"clean other file: mark after the answer", kText, true, false, 1, 0, 0},
      {"clean PE: its report needs the digests now", kPe, true, false, 0, 1, kScanHashes},
      {"detected: nothing to mark", kText, true, true, 0, 0, kScanHashes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    hookLog = HookLog();
    behaviours[S::PathNames] = [&](const FileStageInput&, DetectionList& hits, bool&) {
      if (c.detected) hits.append(DetectionRecord::forSignature(L"Trojan.Fake"));
    };
    const std::string path = file("f.bin", c.bytes);
    // Taken before the scan, as the reference for the file stamp that comes with the later mark.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // Also taken before the scan, so that a duplicate descriptor left open by the postponed work
    // would show in the comparison at the end.
    const int descriptorsBefore = openDescriptors();
    std::vector<std::function<void()>> later;
    FileScanRequest r = request(path, kOptionClassifiedOnly);
    r.onAccess = 1;
    if (c.withList) r.afterAnswer = &later;
    FileScanResult result;
    ASSERT_EQ(scan(r, result), kScanAnswered);
    EXPECT_EQ(result.verdict, c.detected ? 2 : 0);
    EXPECT_EQ(result.hashFlags, c.hashFlags);
    EXPECT_EQ(hookLog.marked, c.markedInScan);
    // In the postponed case the scan returns with no digests and no mark, but with one piece of
    // work in the list. The clean PE image leaves none, as it was marked during the scan.
    ASSERT_EQ(later.size(), c.leftAfter);
    if (c.leftAfter == 0) continue;

    // The scan's own descriptor is closed by now; the work reads through its duplicate.
    for (const auto& work : later) work();
    EXPECT_EQ(hookLog.marked, 1);
    EXPECT_EQ(hookLog.markedPath, wide(path));
    EXPECT_EQ(hookLog.markedDigests, 3);
    EXPECT_EQ(hookLog.markedMd5, helloMd5);
    // The mark is for the file as the scan opened it.
    EXPECT_TRUE(hookLog.markedScanned.matches(identityFromStat(before)));
    // Destroying the stored functions releases the duplicate descriptor they hold. Count the
    // descriptors before this and there would still be one too many.
    later.clear();
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
  }
}

// Whatever the first stage does, the other nine must still run, no descriptor may stay open and
// the last stage's detection must decide. An exception costs the result its complete mark; a file
// that vanishes, shrinks or cannot be read does not.
TEST_F(ScanFlowTest, EngineFailuresAndVanishingFilesAreContained) {
  struct Case {
    const char* label;
    Behaviour first;  // what the PE stage (the first to run) does
    bool directory;   // scan a directory: it opens, but every read fails
  };
  const std::vector<Case> cases = {
      {"engine throws",
       [](const FileStageInput&, DetectionList& hits, bool&) {
         // Appended before the throw to show that hits of a failing stage are lost: the one
         // detection expected below is that of the later stage.
         hits.append(DetectionRecord::forSignature(L"Lost.Hit"));
         throw std::runtime_error("engine bug");
       },
       false},
      {"engine throws a non-exception", [](const FileStageInput&, DetectionList&, bool&) { throw 42; }, false},
      {"file removed mid-scan",
       [](const FileStageInput& in, DetectionList&, bool&) { ASSERT_EQ(unlink(toUtf8(in.path).c_str()), 0); }, false},
      {"file emptied mid-scan",
       [](const FileStageInput& in, DetectionList&, bool&) { ASSERT_EQ(truncate(toUtf8(in.path).c_str(), 0), 0); },
       false},
      {"unreadable", nullptr, true},
  };
  for (const Case& c : cases) {
    behaviours.clear();
    stagesRun.clear();
    if (c.first) behaviours[S::Pe] = c.first;
    std::string content;
    // AnyContent is the last stage in the order, so its detection proves that the scan got to the
    // end.
    behaviours[S::AnyContent] = [&](const FileStageInput& in, DetectionList& hits, bool&) {
      content = readAll(in.descriptor);
      hits.append(DetectionRecord::forSignature(L"Trojan.Later"));
    };
    std::string path = dir_.file("unreadable");
    // The directory stands in for an unreadable file. It has no behaviour of its own, as the open
    // works and the reads fail by themselves.
    if (c.directory) {
      mkdir(path.c_str(), 0700);
    } else {
      path = file("victim.bin", kPe);
    }
    const int before = openDescriptors();
    FileScanResult result;
    // Options are 0, so all ten stages are due whatever the type of the file; the count below
    // relies on that.
    EXPECT_EQ(scan(request(path), result), kScanAnswered) << c.label;
    EXPECT_EQ(openDescriptors(), before) << c.label;
    // Every later stage still ran, and the file answer is the later engine's detection.
    EXPECT_EQ(stagesRun.size(), 10u) << c.label;
    EXPECT_EQ(result.verdict, 2) << c.label;
    ASSERT_EQ(result.detections.size(), 1u) << c.label;
    EXPECT_EQ(result.detections.front().nameView(), L"Trojan.Later") << c.label;
    // The expected value is derived from the label, so the word throws is part of the test's
    // logic. Rewording a label here or in the comparison below changes what is checked.
    const bool threw = std::string(c.label).find("throws") != std::string::npos;
    EXPECT_EQ(result.complete, threw ? 0 : 1) << c.label;
    if (std::string(c.label) == "file removed mid-scan") {
      // On Linux a removed file stays readable through a descriptor that is already open, so the
      // last stage must still see all of the bytes.
      EXPECT_EQ(content, std::string(kPe.begin(), kPe.end()));
    }
  }
}

// With this flag alone, the PE facts are read first. If the image is valid, PathNames and then Pe
// run, the Pe stage is told that it works for application control, its hits are dropped and one
// report is sent.
TEST_F(ScanFlowTest, ApplicationControlPass) {
  FileScanRequest r = request(file("app.exe", kPe));
  r.flags = kScanAppControl;
  std::vector<bool> appControlSeen;
  behaviours[S::Pe] = [&](const FileStageInput& in, DetectionList& hits, bool&) {
    appControlSeen.push_back(in.appControl);
    hits.append(DetectionRecord::forSignature(L"Discarded.Hit"));
  };
  FileScanResult result;
  EXPECT_EQ(scan(r, result), kScanAnswered);
  EXPECT_EQ(result.peFactsValid, 1);
  EXPECT_EQ(result.peCharacteristics, 0x102u);
  EXPECT_EQ(result.peSubsystem, 2u);
  // PathNames comes before Pe here, the reverse of the order in a virus scan.
  EXPECT_EQ(stagesRun, (std::vector<S>{S::PathNames, S::Pe}));
  EXPECT_EQ(appControlSeen, std::vector<bool>{true});
  EXPECT_TRUE(result.detections.empty());
  EXPECT_EQ(hookLog.postScan, 1);

  // Not a PE image: the pass ends without the report.
  stagesRun.clear();
  FileScanRequest text = request(file("notes.txt", kText));
  text.flags = kScanAppControl;
  FileScanResult other;
  EXPECT_EQ(scan(text, other), kScanAnswered);
  EXPECT_EQ(other.peFactsValid, 0);
  EXPECT_TRUE(stagesRun.empty());
  // Still 1 from the first file: a file that is no PE image adds no report.
  EXPECT_EQ(hookLog.postScan, 1);
}

// The message scans put what they extract into private scratch files under "Temp/" of the data
// directory, and remove them again.
TEST_F(ScanFlowTest, MessageScansUsePrivateScratchFiles) {
  // Filled by the stage during the scan, because the scratch files no longer exist once the call
  // returns.
  std::vector<std::string> scannedPaths;
  std::vector<unsigned> modes;
  behaviours[S::PathNames] = [&](const FileStageInput& in, DetectionList& hits, bool&) {
    scannedPaths.push_back(toUtf8(in.path));
    struct stat status {};
    fstat(in.descriptor, &status);
    // Masked to the permission bits, so that the file type does not get into the comparison with
    // 0600.
    modes.push_back(status.st_mode & 07777);
    // The marker text decides the verdict, so a test message controls which of its parts is
    // detected.
    if (readAll(in.descriptor).find("EVIL") != std::string::npos) {
      hits.append(DetectionRecord::forSignature(L"Trojan.Mail"));
    }
  };
  const std::vector<uint8_t> body = {'E', 'V', 'I', 'L', ' ', 'b', 'o', 'd', 'y'};
  DetectionRecord out;
  EXPECT_EQ(Scanner::scanHttpMessageFile(wide(file("msg.http", body)), out, kOptionClassifiedOnly, 0, nullptr, nullptr),
            2);
  EXPECT_EQ(out.nameView(), L"Trojan.Mail");
  ASSERT_EQ(scannedPaths.size(), 1u);
  // rfind with position 0 can match at the start alone, so this tests that the path begins with
  // the scratch folder.
  EXPECT_EQ(scannedPaths[0].rfind(data_ + "Temp/", 0), 0u) << scannedPaths[0];
  EXPECT_EQ(modes[0], 0600u);
  EXPECT_NE(access(scannedPaths[0].c_str(), F_OK), 0);

  std::vector<AttachmentScanResult> results;
  // Two lines, so the fake parser returns two attachments. The second alone holds the marker, and
  // its detection decides the answer for the whole mail.
  const std::string mail = "clean part\nEVIL part\n";
  EXPECT_EQ(Scanner::scanMimeMessageFile(wide(file("msg.eml", std::vector<uint8_t>(mail.begin(), mail.end()))), results,
                                         kOptionClassifiedOnly, 0, nullptr, nullptr),
            2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].index, "0");
  EXPECT_EQ(results[0].answer, 0);
  EXPECT_EQ(results[1].index, "1");
  EXPECT_EQ(results[1].answer, 2);
  EXPECT_EQ(results[1].record.nameView(), L"Trojan.Mail");
  // One path from the HTTP body before and two from this mail.
  EXPECT_EQ(scannedPaths.size(), 3u);
  // Each attachment gets a file name of its own, so one part cannot overwrite another.
  EXPECT_NE(scannedPaths[1], scannedPaths[2]);

  // A stop request empties the results.
  const std::atomic<int32_t> stop{1};
  results.clear();
  // Under a stop request the two message scans answer differently: 0 for the mail, kNotScanned for
  // the HTTP message.
  EXPECT_EQ(Scanner::scanMimeMessageFile(wide(dir_.file("msg.eml")), results, 0, 0, &stop, nullptr), 0);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(Scanner::scanHttpMessageFile(wide(dir_.file("msg.http")), out, 0, 0, &stop, nullptr), kNotScanned);

  // Nothing is left behind in the scratch folder.
  std::vector<std::string> left;
  if (DIR* temp = opendir((data_ + "Temp").c_str())) {
    while (dirent* entry = readdir(temp)) {
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") left.push_back(entry->d_name);
    }
    closedir(temp);
  }
  EXPECT_TRUE(left.empty());

  // Without the parser layer nothing is scanned.
  Scanner::setStageTable(ScanStageTable());
  // The empty table has no function to extract a body. The message file still exists, so the
  // answer comes from the missing parser and not from a missing file.
  EXPECT_EQ(Scanner::scanHttpMessageFile(wide(dir_.file("msg.http")), out, 0, 0, nullptr, nullptr), kNotScanned);
}

// The single output record takes the first detection in the order the stage reported them. The
// full list is filled when the caller passes one and asks to keep all detections.
TEST_F(ScanFlowTest, PathEntryPointsHandOverTheFirstOrEveryDetection) {
  behaviours[S::AnyContent] = [&](const FileStageInput&, DetectionList& hits, bool&) {
    hits.append(DetectionRecord::forSignature(L"Trojan.One"));
    hits.append(DetectionRecord::forSignature(L"Trojan.Two"));
  };
  const std::wstring path = wide(file("two.bin", kText));
  DetectionRecord out;
  EXPECT_EQ(Scanner::scanFileUnfiltered(path, out, 0, 0, nullptr), 2);
  EXPECT_EQ(out.nameView(), L"Trojan.One");
  // Compared for equality, so the flag for all detections must be absent when the caller did not
  // ask for them.
  EXPECT_EQ(out.flags, kFlagScanComplete);

  DetectionList all;
  EXPECT_EQ(Scanner::scanFileByPath(path, out, kOptionKeepAllDetections, 0, nullptr, nullptr, ScanFileSettings(), &all),
            2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].nameView(), L"Trojan.Two");
  // Later entries carry the same flags as the file's answer, plus the one that says the list is
  // complete.
  EXPECT_EQ(all[1].flags, kFlagScanComplete | kFlagAllDetections);

  // Known clean from the cache reads as clean; a missing file as not scanned.
  hookLog.answerKnown = true;
  EXPECT_EQ(Scanner::scanFileSimple(path, out, 0, 0, nullptr, nullptr), 0);
  // Has to be switched off before the next call. Otherwise the cache would answer for the missing
  // file before any attempt to open it, and the result would read as clean.
  hookLog.answerKnown = false;
  EXPECT_EQ(Scanner::scanFileSimple(wide(dir_.file("gone")), out, 0, 0, nullptr, nullptr), kNotScanned);
}

// A path on a FUSE file system a user serves is not opened, so not scanned, whether it lies on
// the mount or a link leads there: the mount here never answers, so an open would wait for good.
TEST_F(ScanFlowTest, APathOnAUserServedMountIsNotOpened) {
  // Where the machine cannot set up such a mount, the test is reported as skipped with the reason,
  // not as passed.
  if (const std::string why = silentMountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(mkdir(dir_.file("mnt").c_str(), 0755), 0);
  // A relative link, resolved from its own folder, so it leads to the same file on the mount as
  // the direct path does.
  ASSERT_EQ(symlink("mnt/f", dir_.file("link").c_str()), 0);
  std::vector<std::pair<std::string, SilentMountCheck>> checks;
  for (const char* name : {"mnt/f", "link"})
    checks.emplace_back(name, [&, name] {
      // The loop variable name is captured by value, because the checks run after the loop has
      // ended; the fixture and other locals are used by reference.
      FileScanResult result;
      const int32_t code = scan(request(dir_.file(name)), result);
      // A check gives its outcome back as text, and empty text means it passed. What comes back is
      // turned into test failures in the last line.
      std::string failure;
      if (code != kScanNotOpened) failure += "code " + std::to_string(code);
      if (!stagesRun.empty() || result.done) failure += " scanned";
      return failure;
    });
  for (const std::string& failure : runBesideSilentMounts({{dir_.file("mnt")}}, checks)) ADD_FAILURE() << failure;
}

}  // namespace
