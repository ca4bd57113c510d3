// PDF parsing and stream decoding against libqpdf, in process, on the same documents in the same
// run. Goals: parsing within 3x libqpdf's time, parsing with every stream decoded within 1.2x.
// Usage: bench_pdf_documents [file.pdf ...] (default: the PDF manuals this machine has).
// The peer, built without its old smart-pointer shim.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "parsers/PdfParser.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Best of a few rounds, each long enough to time, in microseconds per call.
double timeIt(const std::function<size_t()>& run, size_t& sink) {
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    int calls = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
      sink += run();
      ++calls;
      elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < 200000);
    best = std::min(best, elapsed / calls);
  }
  return best;
}

size_t ourParse(const std::string& image, bool decode) {
  PdfParser parser;
  PdfDocument document;
  parser.parse(reinterpret_cast<const uint8_t*>(image.data()), image.size(), document);
  size_t bytes = document.objects.size();
  if (!decode) return bytes;
  size_t index = 0;
  std::string decoded;
  while (PdfParser::findNextStream(document.objects, index)) {
    const PdfObject& object = document.objects[index++];
    if (object.filters.empty()) {
      bytes += object.dataLength;
      continue;
    }
    PdfObject chain;
    chain.filters = object.filters;
    chain.decodeParms = object.decodeParms;
    std::string data = image.substr(object.dataOffset, object.dataLength);
    if (parser.decodeStream(data, decoded, chain)) bytes += decoded.size();
  }
  return bytes;
}

size_t qpdfParse(const std::string& image, bool decode) {
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.processMemoryFile("bench", image.data(), image.size());
  size_t bytes = 0;
  for (QPDFObjectHandle& object : pdf.getAllObjects()) {
    if (!object.isStream()) {
      ++bytes;
      continue;
    }
    if (!decode) continue;
    try {
      bytes += object.getStreamData(qpdf_dl_generalized)->getSize();
    } catch (const std::exception&) {
      // Filters past the generalized ones (images) stay encoded, as ours do.
    }
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> documents;
  for (int i = 1; i < argc; ++i) documents.push_back(argv[i]);
  if (documents.empty()) {
    for (const char* path :
         {"/usr/share/doc/libtasn1-doc/libtasn1.pdf", "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf"}) {
      if (std::filesystem::exists(path)) documents.push_back(path);
    }
  }
  std::printf("%-48s %10s %10s %7s %12s %12s %7s\n", "document", "parse us", "qpdf us", "ratio", "decode us", "qpdf us",
              "ratio");
  size_t sink = 0;
  for (const std::string& path : documents) {
    const std::string image = readFile(path);
    const double parse = timeIt([&] { return ourParse(image, false); }, sink);
    const double qpdfParseOnly = timeIt([&] { return qpdfParse(image, false); }, sink);
    const double decode = timeIt([&] { return ourParse(image, true); }, sink);
    const double qpdfDecode = timeIt([&] { return qpdfParse(image, true); }, sink);
    std::printf("%-48s %10.0f %10.0f %7.2f %12.0f %12.0f %7.2f\n",
                std::filesystem::path(path).filename().string().c_str(), parse, qpdfParseOnly, parse / qpdfParseOnly,
                decode, qpdfDecode, decode / qpdfDecode);
  }
  std::printf("(ratio = our time / libqpdf's; goals: parse <= 3, decode <= 1.2)  [%zu]\n", sink % 10);
  return 0;
}
