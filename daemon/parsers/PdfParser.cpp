/*
 * Manages the file image and the work around the object walk: the bytes are borrowed from the
 * caller or read from a descriptor, the per-document state is reset, and parseDocument turns the
 * image into objects. Those objects hold only the offset and length of their stream data, so
 * decoding is a separate step in which the caller passes the bytes to decodeStream. These calls
 * share a budget that reset refills, so they belong between one parse and the next. The file
 * interface adds a last pass that pairs script references with the strings they name.
 */
#include "parsers/PdfParser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "foundation/TextEncoding.h"
#include "parsers/PdfStreamDecoders.h"

PdfParser::~PdfParser() { releaseBuffer(); }

// Frees only memory that loadDescriptor allocated; a borrowed image is just forgotten. The size is
// not touched, so callers set it themselves.
void PdfParser::releaseBuffer() {
  if (buffer_ && !borrowed_) std::free(const_cast<uint8_t*>(buffer_));
  buffer_ = nullptr;
}

bool PdfParser::reset() {
  size_ = 0;
  position_ = 0;
  lookahead_ = 0;
  ended_ = false;
  fileSize_ = 0;
  streamLength_ = 0;
  windowHead_ = 0;
  windowCount_ = 0;
  windowFills_ = 0;
  dictionaryDepth_ = 0;
  arrayDepth_ = 0;
  nesting_ = 0;
  filterArrayMode_ = 0;
  decodeParmsDepth_ = 0;
  decodeParmsPairs_.clear();
  scriptRefs_.clear();
  scriptRefKeys_.clear();
  objects_.clear();
  mode_ = Mode::FirstOfFile;
  decodeBudget_ = documentBudget_;
  return true;
}

void PdfParser::beginTokens(const uint8_t* bytes, uint64_t length) {
  // A buffer the file interface read belongs to this parser; it goes before a borrowed one
  // takes its place.
  releaseBuffer();
  // Setting this before the release above would make an owned buffer look borrowed, and it would
  // never be freed.
  borrowed_ = true;
  reset();
  buffer_ = bytes;
  size_ = bytes ? length : 0;
}

bool PdfParser::parse(const uint8_t* bytes, uint64_t length, PdfDocument& document) {
  beginTokens(bytes, length);
  return parseDocument(document);
}

// The index stays on the stream it found, so the caller must step past it before asking again.
bool PdfParser::findNextStream(const std::vector<PdfObject>& objects, size_t& index) {
  while (index < objects.size()) {
    if (objects[index].type == "stream") return true;
    ++index;
  }
  return false;
}

namespace {

struct FilterName {
  const char* canonical;
  const char* full;
  const char* abbreviation;
  bool takesParameters;
};

constexpr FilterName kFilters[] = {
    {"ASCIIHexDecode", "/ASCIIHexDecode", "/AHx", false},
    {"ASCII85Decode", "/ASCII85Decode", "/A85", false},
    {"LZWDecode", "/LZWDecode", "/LZW", false},
    {"FlateDecode", "/FlateDecode", "/Fl", true},
    {"RunLengthDecode", "/RunLengthDecode", "/RL", false},
    {"CCITTFaxDecode", "/CCITTFaxDecode", "/CCF", true},
};

}  // namespace

bool PdfParser::decodeStream(std::string& data, std::string& output, PdfObject& object) {
  if (data.empty()) return false;
  // Filters multiply: a long chain of small ratios is a bomb, so the chain is short and shares
  // one output cap, and the document shares one budget of decoding work.
  if (object.filters.size() > kMaxFilters) return false;
  uint64_t chainLeft = kChainOutputCap;
  std::string scratch;
  // Whether data holds the last filter's output; a chain that ends in a filter this parser
  // doesn't know hands back nothing.
  bool lastDecoded = false;
  while (!object.filters.empty()) {
    const PdfToken filter = std::move(object.filters.front());
    object.filters.pop_front();
    scratch.clear();
    const FilterName* match = nullptr;
    for (const FilterName& candidate : kFilters) {
      if (filter.text == candidate.full || filter.text == candidate.abbreviation) {
        match = &candidate;
        break;
      }
    }
    // An unknown filter passes its input on unchanged. With an unknown name before "/FlateDecode"
    // the result is returned; with the unknown name last, output is empty although the call
    // returns true.
    if (!match) {
      lastDecoded = false;
      continue;
    }
    // Whichever allowance is smaller applies. If a first filter produced 50000000 bytes, 2428800
    // remain of the chain's cap for the next one, or less when the document budget is lower.
    const uint64_t limit = std::min(chainLeft, decodeBudget_);
    uint64_t work = 0;
    bool ok = false;
    if (match->takesParameters) {
      PdfParameters parameters;
      if (object.decodeParms.empty()) {
        PdfToken none;
        none.kind = PdfTokenKind::Null;
        parameters.emplace_back(none, PdfToken());
      } else {
        parameters = std::move(object.decodeParms.back());
        object.decodeParms.pop_back();
      }
      ok = PdfStreamDecoders::decodeWithParameters(match->canonical, data, scratch, parameters, limit, &work);
    } else {
      ok = PdfStreamDecoders::decode(match->canonical, data, scratch, limit);
    }
    // Filters without parameters report no work, so the size of their output is charged instead.
    // The charge comes before the result is checked, so a failing filter costs budget too, and it
    // stops at zero because the counters are unsigned.
    work = std::max<uint64_t>(work, scratch.size());
    decodeBudget_ -= std::min(work, decodeBudget_);
    if (!ok) return false;
    chainLeft -= std::min<uint64_t>(scratch.size(), chainLeft);
    // The output becomes the next filter's input, and the old input buffer is reused as scratch.
    data.swap(scratch);
    lastDecoded = true;
  }
  output = lastDecoded ? std::move(data) : std::string();
  return true;
}

bool PdfParser::parseFile(const std::wstring& path, PdfDocument& document) {
  reset();
  const int descriptor = ::open(toUtf8(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (!loadDescriptor(descriptor)) {
    if (descriptor != -1) ::close(descriptor);
    return false;
  }
  ::close(descriptor);
  // The image is in memory by now, so the descriptor is already closed. After a success the image
  // stays with the parser until the next load or its destruction.
  const bool ok = parseDocument(document) && collectScripts(document);
  if (!ok) {
    releaseBuffer();
    size_ = 0;
  }
  return ok;
}

bool PdfParser::parseDescriptor(int descriptor, PdfDocument& document) {
  reset();
  if (!loadDescriptor(descriptor)) return false;
  const bool ok = parseDocument(document) && collectScripts(document);
  releaseBuffer();
  size_ = 0;
  return ok;
}

bool PdfParser::loadDescriptor(int descriptor) {
  struct stat status {};
  if (descriptor < 0 || ::fstat(descriptor, &status) != 0) {
    fileSize_ = 0;
    return false;
  }
  fileSize_ = status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
  if (fileSize_ == 0) return false;
  const uint64_t wanted = std::min(fileSize_, kFileReadCap);
  // One byte more than is read, for the zero written after the data.
  auto* bytes = static_cast<uint8_t*>(std::malloc(wanted + 1));
  if (!bytes) return false;
  // The old image is released only once the new allocation has succeeded.
  releaseBuffer();
  buffer_ = bytes;
  borrowed_ = false;
  // A short read shrinks the image to what was read, so no byte of it is left unread memory.
  uint64_t got = 0;
  while (got < wanted) {
    // Reading at explicit offsets leaves the descriptor's own file position where the caller had
    // it.
    const ssize_t n = ::pread(descriptor, bytes + got, wanted - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  bytes[got] = 0;
  size_ = got;
  return true;
}

// Compares every object with every script reference. For "/JS 12 0 R" the reference holds 12, 0
// and "obj", which matches the header "12 0 obj", and that object's string is stored with
// "javascript". An inline script carries its own object's header and so matches itself.
bool PdfParser::collectScripts(PdfDocument& document) {
  for (const PdfObject& object : document.objects) {
    bool hasString = false;
    std::string text;
    if (!object.strings.empty()) {
      const auto& [value, tag] = object.strings.back();
      text = tag == "no filter" ? value : std::string();
      document.scriptStrings.push_back(text);
      hasString = true;
    }
    for (const PdfScriptRef& ref : document.scriptRefs) {
      const auto& a = ref.tokens;
      const auto& b = object.headerTokens;
      if (a.size() >= 3 && b.size() >= 3 && a[0].value == b[0].value && a[1].value == b[1].value &&
          a[2].text == b[2].text && hasString) {
        document.scriptSources.emplace_back(text, ref.language);
      }
    }
  }
  return true;
}
