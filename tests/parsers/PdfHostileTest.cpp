// Documents built to exhaust the scanner: each is refused or cut short within a second and a
// bounded amount of memory.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <time.h>
#include <string>

#include "parsers/PdfParser.h"
#include "parsers/support/PdfFixtures.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr double kBoundSeconds = 10;  // the sanitizers slow every byte copied
#else
constexpr double kBoundSeconds = 1;
#endif

// Processor time of this thread: the build machine is shared, so wall time says little.
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs one hostile case and checks its processor time.
template <class Case>
void bounded(const char* what, Case run) {
  const double start = cpuSeconds();
  run();
  EXPECT_LT(cpuSeconds() - start, kBoundSeconds) << what;
}

PdfObject chain(const std::vector<std::string>& filters) {
  PdfObject object;
  for (const std::string& f : filters) object.filters.push_back(pdfNameToken(f));
  return object;
}

// Run-length data whose every decoding is again run-length data 64 times as long.
std::string runLengthSeed() { return std::string(2, '\x81'); }

long peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

TEST(PdfHostile, DecodeChainsAreBounded) {
  const std::string bomb = zlibZeros(200000000);
  PdfParser parser;
  std::string output = "kept";

  bounded("run-length chain", [&] {
    // Six run-length stages would give 64^6 bytes; the chain stops at its cap.
    std::string data = runLengthSeed();
    PdfObject runLength = chain(std::vector<std::string>(6, "/RL"));
    EXPECT_FALSE(parser.decodeStream(data, output, runLength));
    EXPECT_EQ(output, "kept");
  });
  bounded("short run-length chain", [&] {
    std::string data = runLengthSeed();
    PdfObject three = chain(std::vector<std::string>(3, "/RL"));
    ASSERT_TRUE(parser.decodeStream(data, output, three));
    EXPECT_EQ(output, std::string(128 * 64 * 64, '\x81'));
  });
  bounded("long chain", [&] {
    // More filters than a chain may have, even harmless ones.
    std::string data = "41>";
    PdfObject longChain = chain(std::vector<std::string>(PdfParser::kMaxFilters + 1, "/DCTDecode"));
    EXPECT_FALSE(parser.decodeStream(data, output, longChain));
  });
  bounded("flate bomb", [&] {
    std::string data = bomb;
    PdfObject flate = chain({"/FlateDecode"});
    EXPECT_FALSE(parser.decodeStream(data, output, flate));
  });
  bounded("fax rows", [&] {
    // A fax image of a hundred million rows over a few bytes.
    std::string data(16, '\x35');
    PdfObject fax = chain({"/CCF"});
    fax.decodeParms.push_back(pdfParameters({{"/Columns", 8}, {"/Rows", 104857600}}));
    EXPECT_TRUE(parser.decodeStream(data, output, fax));
  });
  bounded("nesting", [&] {
    const std::string deep = "%PDF-1.4\n1 0 obj " + std::string(1000000, '[');
    PdfDocument document;
    parser.parse(reinterpret_cast<const uint8_t*>(deep.data()), deep.size(), document);
    EXPECT_EQ(document.objects.size(), 1u);
  });
  EXPECT_LT(peakRssMiB(), 256);
}

TEST(PdfHostile, OneDocumentHasOneDecodeBudget) {
  // Every stream stays under the chain cap, but together they pass the document's budget:
  // decoding stops paying out once it is spent, until the next parse.
  constexpr uint64_t kBudget = 1 << 20;
  const std::string doc = "%PDF-1.4\n";
  PdfParser parser(kBudget);
  PdfDocument document;
  parser.parse(reinterpret_cast<const uint8_t*>(doc.data()), doc.size(), document);
  uint64_t decoded = 0;
  int refused = 0;
  for (int i = 0; i < 12; ++i) {
    std::string data = runLengthSeed();
    PdfObject object = chain({"/RL", "/RL", "/RL"});  // 512 KiB each
    std::string output;
    if (parser.decodeStream(data, output, object)) {
      decoded += output.size();
    } else {
      ++refused;
    }
  }
  EXPECT_LE(decoded, kBudget);
  EXPECT_EQ(refused, 11);

  parser.parse(reinterpret_cast<const uint8_t*>(doc.data()), doc.size(), document);
  std::string data = runLengthSeed();
  PdfObject again = chain({"/RL", "/RL", "/RL"});
  std::string output;
  EXPECT_TRUE(parser.decodeStream(data, output, again));
}

}  // namespace
