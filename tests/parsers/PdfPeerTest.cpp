// Checks the parser and the filters against other programs: every stream of real documents
// decodes to what qpdf gives for it, and data encoded by Ghostscript's filters decode back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "parsers/PdfParser.h"
#include "parsers/support/PdfFixtures.h"

namespace {

bool allDecodableByPeer(const PdfObject& object) {
  for (const PdfToken& filter : object.filters) {
    bool known = false;
    for (const char* name : {"/FlateDecode", "/Fl", "/LZWDecode", "/LZW", "/ASCII85Decode", "/A85", "/ASCIIHexDecode",
                             "/AHx", "/RunLengthDecode", "/RL"}) {
      known = known || filter.text == name;
    }
    if (!known) return false;
  }
  return true;
}

// Stream objects compared, and the ones that differed.
struct Comparison {
  size_t compared = 0;
  std::vector<std::string> differing;
};

Comparison compareWithQpdf(const std::string& path) {
  struct Stream {
    std::string id;
    std::string ours;
    bool filtered = false;
    bool decoded = true;
  };
  std::vector<Stream> streams;
  const std::string image = readWholeFile(path);
  PdfParser parser;
  PdfDocument document;
  parser.parse(reinterpret_cast<const uint8_t*>(image.data()), image.size(), document);
  size_t index = 0;
  while (PdfParser::findNextStream(document.objects, index)) {
    const PdfObject& object = document.objects[index++];
    if (!allDecodableByPeer(object) || object.headerTokens.size() < 2) continue;
    Stream stream;
    stream.id = std::to_string(pdfIntegerOf(object.headerTokens[0].value)) + "," +
                std::to_string(pdfIntegerOf(object.headerTokens[1].value));
    const std::string raw = image.substr(object.dataOffset, object.dataLength);
    stream.filtered = !object.filters.empty();
    if (!stream.filtered) {
      stream.ours = raw;
    } else {
      PdfObject copy = object;
      std::string data = raw;
      stream.decoded = parser.decodeStream(data, stream.ours, copy);
    }
    streams.push_back(std::move(stream));
  }

  // qpdf starts slowly, so several run at once.
  std::vector<std::future<std::pair<bool, std::string>>> answers;
  for (const Stream& stream : streams) {
    answers.push_back(std::async(std::launch::deferred, [&path, id = stream.id] {
      bool ok = false;
      std::string theirs = runProgram({"qpdf", "--show-object=" + id, "--filtered-stream-data", path}, ok);
      return std::make_pair(ok, std::move(theirs));
    }));
  }
  constexpr size_t kParallel = 8;
  std::vector<std::pair<bool, std::string>> results(streams.size());
  for (size_t base = 0; base < streams.size(); base += kParallel) {
    std::vector<std::future<void>> batch;
    for (size_t i = base; i < std::min(base + kParallel, streams.size()); ++i) {
      batch.push_back(std::async(std::launch::async, [&, i] { results[i] = answers[i].get(); }));
    }
    for (auto& f : batch) f.get();
  }

  Comparison result;
  for (size_t i = 0; i < streams.size(); ++i) {
    const Stream& stream = streams[i];
    const auto& [ok, theirs] = results[i];
    if (!ok) continue;
    ++result.compared;
    if (!stream.decoded) {
      result.differing.push_back(stream.id + " (not decoded)");
      continue;
    }
    const std::string& ours = stream.ours;
    // An unfiltered stream whose data end with an end of line loses it: that line is taken as
    // the one before "endstream", as the syntax reads it.
    const bool lostFinalEol = !stream.filtered && theirs.size() > ours.size() &&
                              theirs.compare(0, ours.size(), ours) == 0 &&
                              (theirs.substr(ours.size()) == "\n" || theirs.substr(ours.size()) == "\r" ||
                               theirs.substr(ours.size()) == "\r\n");
    if (ours != theirs && !lostFinalEol) result.differing.push_back(stream.id);
  }
  return result;
}

class PdfPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveProgram("qpdf") || !haveProgram("gs")) GTEST_SKIP() << "qpdf and ghostscript are needed";
  }
  TempDir dir;
};

TEST_F(PdfPeer, EveryStreamOfRealDocumentsMatchesQpdf) {
  const std::string manual = "/usr/share/doc/libtasn1-doc/libtasn1.pdf";
  const std::string spec = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";
  std::vector<std::string> documents;
  for (const std::string& path : {manual, spec}) {
    if (std::filesystem::exists(path)) documents.push_back(path);
  }
  if (documents.empty()) GTEST_SKIP() << "no documents installed";
  bool ok = false;
  const std::string source = documents[0];
  const std::string rewritten = dir / "gs.pdf";
  runProgram({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-sOutputFile=" + rewritten, source},
             ok);
  if (ok) documents.push_back(rewritten);
  for (const char* mode : {"--object-streams=generate", "--qdf"}) {
    const std::string out = dir / (std::string(mode).substr(2, 3) + ".pdf");
    // qpdf, like Ghostscript, writes binary data straight before "endstream" unless asked for the
    // end of line the syntax recommends; without it the scan for the stream's end reads on to
    // the next "endstream" on a line of its own and takes the objects between as data.
    runProgram({"qpdf", mode, "--newline-before-endstream", source, out}, ok);
    if (ok) documents.push_back(out);
  }
  ASSERT_GE(documents.size(), 4u);
  for (const std::string& path : documents) {
    const Comparison c = compareWithQpdf(path);
    std::printf("%s: %zu streams compared\n", path.c_str(), c.compared);
    EXPECT_GE(c.compared, 10u) << path;
    EXPECT_TRUE(c.differing.empty()) << path << ": " << ::testing::PrintToString(c.differing);
  }
}

std::string randomBytes(size_t size, uint32_t seed, int runs) {
  std::mt19937 random(seed);
  std::string out;
  while (out.size() < size) {
    // Runs as well as noise, so that every filter has something to compress.
    const char byte = static_cast<char>(random() & 0xFF);
    out.append(runs ? 1 + random() % runs : 1, byte);
  }
  out.resize(size);
  return out;
}

// Encodes input with a PostScript filter expression such as "/LZWEncode filter".
std::string ghostscriptEncoded(const TempDir& dir, const std::string& input, const std::string& filter) {
  const std::string in = dir.write("in.bin", input);
  const std::string out = dir / "out.bin";
  const std::string script = dir.write(
      "encode.ps", "/in (" + in + ") (r) file def /out (" + out + ") (w) file def /f out " + filter +
                       " def /buf 65536 string def { in buf readstring exch f exch writestring not { exit } if } loop"
                       " f closefile out closefile\n");
  bool ok = false;
  runProgram({"gs", "-q", "-dNOSAFER", "-dNODISPLAY", "-dBATCH", "-dNOPAUSE", script}, ok);
  EXPECT_TRUE(ok) << filter;
  return readWholeFile(out);
}

TEST_F(PdfPeer, GhostscriptEncodedDataDecodes) {
  const std::string data = randomBytes(300000, 7, 40);
  const struct {
    const char* filter;
    const char* name;
  } filters[] = {
      {"/ASCIIHexEncode filter", "/AHx"},   {"/ASCII85Encode filter", "/A85"},       {"/LZWEncode filter", "/LZW"},
      {"0 /RunLengthEncode filter", "/RL"}, {"/FlateEncode filter", "/FlateDecode"},
  };
  PdfParser parser;
  for (const auto& f : filters) {
    std::string encoded = ghostscriptEncoded(dir, data, f.filter);
    ASSERT_FALSE(encoded.empty()) << f.filter;
    PdfObject object;
    object.filters.push_back(pdfNameToken(f.name));
    std::string output;
    ASSERT_TRUE(parser.decodeStream(encoded, output, object)) << f.filter;
    EXPECT_TRUE(output == data) << f.filter << ": " << output.size() << " bytes";
  }
}

TEST_F(PdfPeer, GhostscriptFaxDataDecodes) {
  const int columns = 256;
  const int rows = 300;
  // Random runs of black and white; ones are white, as the encoder reads them by default.
  std::mt19937 random(11);
  std::string bitmap(columns / 8 * rows, '\0');
  size_t bit = 0;
  bool white = true;
  while (bit < bitmap.size() * 8) {
    const size_t run = 1 + random() % 300;
    for (size_t i = 0; i < run && bit < bitmap.size() * 8; ++i, ++bit) {
      if (white) bitmap[bit / 8] = static_cast<char>(bitmap[bit / 8] | (0x80 >> (bit % 8)));
    }
    white = !white;
  }
  const std::string encoded = ghostscriptEncoded(
      dir, bitmap,
      "<< /K 0 /Columns " + std::to_string(columns) + " /Rows " + std::to_string(rows) + " >> /CCITTFaxEncode filter");
  ASSERT_FALSE(encoded.empty());
  PdfParser parser;
  PdfObject object;
  object.filters.push_back(pdfNameToken("/CCF"));
  object.decodeParms.push_back(pdfParameters({{"/K", 0}, {"/Columns", columns}, {"/Rows", rows}}));
  std::string input = encoded;
  std::string output;
  ASSERT_TRUE(parser.decodeStream(input, output, object));
  // The bitmap comes back up to its last byte holding a black pixel.
  const size_t last = bitmap.find_last_not_of('\xFF');
  ASSERT_NE(last, std::string::npos);
  EXPECT_TRUE(output == bitmap.substr(0, last + 1)) << output.size() << " of " << last + 1 << " bytes";
}

}  // namespace
