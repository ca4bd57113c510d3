// The heuristic models end to end: the real daemon loads PE, PDF and document model entries from
// a bundle signed by test keys, and manual scans through the client report their verdicts.
#include "e2e/support/E2eSupport.h"
#include "e2e/support/SignedBundle.h"
#include "parsers/support/PeView.h"
#include "foundation/SqliteEasy.h"
#include "heuristics/support/ModelClassFixtures.h"
#include "heuristics/support/ModelSampleFiles.h"
#include "settings/SettingsDatabase.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace e2e;
using namespace modelclass;
using namespace modelsample;

namespace {

namespace fs = std::filesystem;

class ModelScanTest : public PrivateNamespaceTest {};

// Every model's first tree sub-model gives level 4 (the PDF one only for files with objects),
// without class namers, so each verdict carries its model's generic name.
TEST_F(ModelScanTest, ScansReportTheModelsGenericNames) {
  const std::vector<std::string> dlls = mingwRuntimeDlls(false, true);
  if (dlls.empty()) GTEST_SKIP() << "no x86-64 mingw runtime DLL is installed";
  // Copies: a detected file is quarantined and deleted.
  fs::create_directories("/tmp/scan/models");
  fs::copy_file(dlls.front(), "/tmp/scan/models/runtime.dll", fs::copy_options::overwrite_existing);
  std::ofstream("/tmp/scan/models/sample.pdf", std::ios::binary) << kPdf;
  std::ofstream("/tmp/scan/models/sample.doc", std::ios::binary) << macroDocument();

  const std::string error = writeSignedBundle("/etc/vexo/vexo_003.dat", 1700000000, 0x00010002, 0x00030004,
                                              {{"m.ai_p_v4_t1", entryBytes(treeValues(Kind::Pe, levelStage(4)))},
                                               {"m.ai_f_v1_t1", entryBytes(treeValues(Kind::Pdf, levelStage(4, 1)))},
                                               {"m.ai_d_v1_t1", entryBytes(treeValues(Kind::Doc, levelStage(4)))}});
  ASSERT_EQ(error, "");
  // The bundle carries no file-type rules, so only a scan of every file (not just classified
  // ones) reaches the engines. The daemon reads its settings once, at its start.
  outputOfChild([] {
    SqliteEasy::initialize(false);
    SettingsDatabase* settings = SettingsDatabase::instance();
    settings->open("/etc/vexo/vexo_001.dat");
    settings->setInt("Scan.ExtensionFilter_Type", 0, true);
    settings->close();
    return std::string();
  });
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();

  RunResult scan = runClient({"scan", "/tmp/scan/models"});
  std::set<std::string> lines;
  std::istringstream out(scan.out);
  for (std::string line; std::getline(out, line);)
    if (line.rfind("/tmp/scan/models/", 0) == 0) lines.insert(line);
  // The document is a compound file: its streams are scanned as its members, and the document
  // itself as a whole.
  EXPECT_EQ(lines,
            (std::set<std::string>{"/tmp/scan/models/runtime.dll : Malware Detected (4%) - HEUR:Malware.Win64.Gen",
                                   "/tmp/scan/models/sample.doc : Malware Detected (4%) - HEUR:Malware.DOC.Gen",
                                   "/tmp/scan/models/sample.doc:/Macros/PROJECT : Clean",
                                   "/tmp/scan/models/sample.doc:/Macros/VBA/Module1 : Clean",
                                   "/tmp/scan/models/sample.doc:/Macros/VBA/_VBA_PROJECT : Clean",
                                   "/tmp/scan/models/sample.doc:/Macros/VBA/dir : Clean",
                                   "/tmp/scan/models/sample.doc:/WordDocument : Clean",
                                   "/tmp/scan/models/sample.pdf : Malware Detected (4%) - HEUR:Malware.PDF.Gen"}))
      << scan.out << daemon.log();
  EXPECT_NE(scan.out.find("total scanned files: 8, total infected files: 3"), std::string::npos) << scan.out;
}

}  // namespace
