#pragma once

// The scan request's test fixture: a scanner that detects files beginning with "EVIL", a tree
// of plain files, links and archives made once per suite, and progress collected per file.

#include "common/BoundedCommand.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "scanner/archives/ArchiveTool.h"
#include "service/ScanRequest.h"
#include "settings/SettingsDatabase.h"

namespace scan_request_test {

namespace fs = std::filesystem;

// Files whose content begins with "EVIL" are detected; everything else is clean.
inline int32_t fakeScanner(const FileScanRequest& request, FileScanResult& result, std::vector<std::string>* seen) {
  const std::string file = pathFromWide(request.path);
  seen->push_back(file);
  std::string head(4, '\0');
  bool read = false;
  // Like the scanner, a descriptor the caller holds is read instead of the path.
  if (request.openedDescriptor >= 0) {
    read = pread(request.openedDescriptor, head.data(), 4, 0) == 4;
  } else {
    std::ifstream in(file, std::ios::binary);
    in.read(head.data(), 4);
    read = static_cast<bool>(in);
  }
  result.done = 1;
  if (read && head == "EVIL") {
    result.verdict = kDetected;
    result.detections.append(DetectionRecord::forSignature(L"Test.Evil"));
  }
  return 4;
}

struct Progress {
  std::vector<std::pair<std::string, int32_t>> files;
  int32_t stopAfter = 0;
};

inline void onProgress(ScanRequest& request, int32_t result, const DetectionRecord&, void* context) {
  auto* progress = static_cast<Progress*>(context);
  progress->files.emplace_back(request.path, result);
  if (progress->stopAfter && static_cast<int32_t>(progress->files.size()) >= progress->stopAfter) request.stop = 1;
}

class ScanRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/vexo-scanrequest-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    fs::create_directories(base_ + "/data/Temp");
    dataDirectory = fromUtf8(base_ + "/data/");
    ArchiveTool::setHelperProgram(std::string(VEXO_BINARY_DIR) + "/daemon/app/VlCcArcHelper");
    const std::string root = base_ + "/root";
    fs::create_directories(root + "/sub");
    fs::create_directories(base_ + "/stage/inner");
    write(root + "/a.txt", "clean");
    write(root + "/evil.txt", "EVIL one");
    write(root + "/sub/b.txt", "clean too");
    fs::create_directory_symlink("..", root + "/sub/up");
    fs::create_directory_symlink(root, root + "/loop");
    fs::create_symlink("evil.txt", root + "/evil-link");
    fs::create_symlink(base_ + "/nowhere", root + "/dangling");
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
    write(base_ + "/victim.txt", "EVIL outside");
    // outer.zip: inner.zip (evil2.txt detected, c.txt clean), d.txt and a link member that
    // points outside every extraction.
    write(base_ + "/stage/inner/evil2.txt", "EVIL two");
    write(base_ + "/stage/inner/c.txt", "clean");
    write(base_ + "/stage/d.txt", "clean");
    fs::create_symlink(base_ + "/victim.txt", base_ + "/stage/escape");
    const std::string make = "cd " + base_ +
                             "/stage/inner && zip -q ../inner.zip evil2.txt c.txt && cd .. && "
                             "zip -q -y " +
                             root + "/outer.zip inner.zip d.txt escape";
    ASSERT_EQ(runBounded(make), 0);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  static void write(const std::string& path, const std::string& bytes) { std::ofstream(path) << bytes; }

  void prepare(ScanRequest& request, const std::string& path, int32_t maxDepth) {
    request.type = 5;
    request.origin = 5;
    request.setPath(path);
    request.maxDepth = maxDepth;
    request.settings = &settings_;
    request.fileScanner = [this](const FileScanRequest& r, FileScanResult& out) { return fakeScanner(r, out, &seen_); };
    request.finalAction = [this](const CleanJobItem& item) { actions_.push_back(item); };
  }

  static inline std::string base_;
  SettingsDatabase settings_;  // never opened: every key reads as its default
  std::vector<std::string> seen_;
  std::vector<CleanJobItem> actions_;
};

}  // namespace scan_request_test
