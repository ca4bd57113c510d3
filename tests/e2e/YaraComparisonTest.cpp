// The whole scanner against the YARA command line on a few hundred of this machine's programs
// and documents, with 200 whole-file MD5s and 200 byte patterns (some masked, some gapped) in
// both forms: any file the two judge differently fails. Kept to plain files the daemon reads as
// raw bytes, where the two must agree exactly: what the daemon itself would take for an archive
// or a container (a compound document's streams are scanned decoded, which yara never sees), and
// PDFs, RTF, markup and PE images are left out by their content, whatever their names, so the
// set means the same on any machine whatever it has installed.
#include "e2e/support/DetectionComparison.h"
#include "e2e/support/E2eSupport.h"
#include "e2e/support/SignedBundle.h"
#include "scanner/archives/ArchiveSignatures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

using namespace e2e;

namespace {

namespace fs = std::filesystem;

const char* const kTree = "/tmp/compare/tree";
const char* const kRules = "/tmp/compare/rules.yar";

// The file's first `length` bytes (fewer when it is shorter).
std::string headOf(const std::string& path, size_t length) {
  std::ifstream in(path, std::ios::binary);
  std::string head(length, '\0');
  in.read(head.data(), static_cast<std::streamsize>(length));
  head.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
  return head;
}

bool startsWith(const std::string& head, std::string_view magic) { return head.compare(0, magic.size(), magic) == 0; }

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Content the daemon decodes, unpacks or parses before it matches, where yara reads raw bytes:
// anything its own archive test takes (archives, compressed streams, compound documents, disk
// images, executables carrying an archive), PE images, PDFs, RTF and markup or script pages.
bool decodedByTheDaemon(const std::string& path) {
  if (fileMayBeArchive(path)) return true;
  const std::string head = headOf(path, 4096);
  if (startsWith(head, "MZ") || startsWith(head, "{\\rtf") || head.find("%PDF") != std::string::npos) return true;
  const std::string text = lowered(head);
  for (const char* markup : {"<html", "<!doctype", "<script", "<?xml", "<svg", "mime-version:"})
    if (text.find(markup) != std::string::npos) return true;
  return false;
}

// Every `wanted`-th of the regular files under `root` (in name order) that `keep` accepts, up to
// `wanted` of them.
std::vector<std::string> someFiles(const char* root, size_t wanted, bool (*keep)(const fs::path&, std::uintmax_t)) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_symlink(ignored) || !it->is_regular_file(ignored)) continue;
    const std::uintmax_t size = it->file_size(ignored);
    if (!ignored && keep(it->path(), size)) found.push_back(it->path().string());
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> taken;
  const size_t step = std::max<size_t>(1, found.size() / wanted);
  for (size_t i = 0; i < found.size() && taken.size() < wanted; i += step) taken.push_back(found[i]);
  return taken;
}

bool smallElf(const fs::path& path, std::uintmax_t size) {
  return size >= 4096 && size <= (1u << 20) &&
         startsWith(headOf(path.string(), 4),
                    "\x7f"
                    "ELF") &&
         !decodedByTheDaemon(path.string());
}

// Plain documents only: nothing the daemon would unpack, decode or parse first, and no program.
bool plainDocument(const fs::path& path, std::uintmax_t size) {
  return size >= 512 && size <= (256u << 10) &&
         !startsWith(headOf(path.string(), 4),
                     "\x7f"
                     "ELF") &&
         !decodedByTheDaemon(path.string());
}

class YaraComparisonTest : public PrivateNamespaceTest {};

TEST_F(YaraComparisonTest, SameFilesDetectedAsTheYaraCommandLine) {
  const std::string yaraProgram = fs::exists("/usr/bin/yara") ? "/usr/bin/yara" : "/usr/local/bin/yara";
  if (!fs::exists(yaraProgram)) GTEST_SKIP() << "yara is not installed (tools/setup.sh installs it)";
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/etc/vexo")) fs::remove_all(entry.path(), ignored);
  fs::remove_all("/tmp/compare", ignored);
  fs::create_directories(kTree);

  // 400 files: a quarter give their digests, a quarter the same digests of a changed copy (which
  // match nothing), a quarter the patterns; every file may match a pattern cut from common code.
  std::vector<std::string> originals = someFiles("/usr/bin", 260, smallElf);
  const std::vector<std::string> documents = someFiles("/usr/share/doc", 140, plainDocument);
  originals.insert(originals.end(), documents.begin(), documents.end());
  ASSERT_GE(originals.size(), 300u);
  std::vector<std::string> tree, digestSources, nearMisses, patternSources;
  for (size_t i = 0; i < originals.size(); ++i) {
    const std::string copy =
        std::string(kTree) + "/" + std::to_string(i) + "_" + fs::path(originals[i]).filename().string();
    ASSERT_TRUE(fs::copy_file(originals[i], copy, ignored)) << originals[i];
    tree.push_back(copy);
    if (i % 4 == 0) digestSources.push_back(copy);
    if (i % 4 == 1) nearMisses.push_back(copy);
    if (i % 4 == 2) patternSources.push_back(copy);
  }
  const CutSignatures cut = cutSignatures("Compare", digestSources, nearMisses, patternSources, 200, 41);
  ASSERT_EQ(cut.patterns, 200);
  ASSERT_GE(cut.digests, 190);  // identical files in the tree share one digest
  ASSERT_EQ(writeSignedBundle("/etc/vexo/vexo_003.dat", 1700000000, 0x00010002, 0x00030004, cut.entries), "");
  std::ofstream(kRules) << cut.rules;

  RunResult peer = run({yaraProgram, "-r", "-w", kRules, kTree});
  ASSERT_EQ(peer.exitStatus, 0) << peer.err;
  const Detections yara = yaraDetections(peer.out);

  // Detected files are left where they are, and the guard stays off: patterns cut from common
  // code also match the client, the peer and the archive helper, which it would not let run.
  {
    Daemon first;
    ASSERT_TRUE(first.start()) << first.log();
  }
  settingsInChild({{"SG.Active", 0},
                   {"private.SG_finishTime", 2000000000},
                   {"Scan.DefAct.Sig.1", 2},
                   {"Scan.DefAct.Sig.2", 1},
                   {"Scan.DefAct.Sig.Quarantine", 0}},
                  {});
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  RunResult scan = runClient({"scan", kTree});
  ASSERT_EQ(scan.exitStatus, 0) << scan.err << scan.out.substr(0, 2000);
  const Detections ours = clientDetections(scan.out);

  // Not a vacuous agreement: every source is found by what was cut from it.
  size_t byDigest = 0, byPattern = 0;
  for (const auto& [path, names] : yara)
    for (const std::string& name : names) (name.find(".Hash.") != std::string::npos ? byDigest : byPattern) += 1;
  EXPECT_GE(byDigest, digestSources.size());
  EXPECT_GE(byPattern, 200u);
  std::string differences;
  for (const std::string& line : detectionDifferences(ours, yara)) differences += line + "\n";
  EXPECT_EQ(differences, "") << ours.size() << " files detected by the daemon, " << yara.size() << " by yara";
}

}  // namespace
