#pragma once

#include <cstdint>
#include <string>

#include "parsers/PdfObjects.h"

// The stream filters: each turns its input into a fresh output and keeps no state. Every filter
// takes a limit on the bytes it may produce; a filter that would produce more fails, whatever
// the format says, so that no stream can make a decode grow without bound.
namespace PdfStreamDecoders {

// The most one filter may produce (50 MiB).
constexpr uint64_t kFilterOutputCap = 52428800;

// "ASCIIHexDecode", "ASCII85Decode", "LZWDecode", "RunLengthDecode": replaces output and answers
// true unless the output outgrew limit; any other name answers true and leaves output alone.
bool decode(const std::string& filter, const std::string& input, std::string& output,
            uint64_t limit = kFilterOutputCap);

// "FlateDecode" and "CCITTFaxDecode" with the stream's decode parameters; any other name answers
// true and leaves output alone. work, when given, receives the bytes produced on the way,
// including attempts that were thrown away.
bool decodeWithParameters(const std::string& filter, const std::string& input, std::string& output,
                          const PdfParameters& parameters, uint64_t limit = kFilterOutputCap, uint64_t* work = nullptr);

int hexDigitValue(uint8_t byte);

bool decodeAsciiHex(const std::string& input, std::string& output);
bool decodeAscii85(const std::string& input, std::string& output);
bool decodeRunLength(const std::string& input, std::string& output, uint64_t limit = kFilterOutputCap);
bool decodeLzw(const std::string& input, std::string& output, uint64_t limit = kFilterOutputCap);
bool decodeFlate(const std::string& input, std::string& output, const PdfParameters& parameters,
                 uint64_t limit = kFilterOutputCap, uint64_t* work = nullptr);

// Undoes a PNG or TIFF predictor; parameters it can't use leave the data as they are.
std::string applyPredictor(const uint8_t* data, uint64_t length, const PdfParameters& parameters);

// True when the list stands for "no parameters": empty, or its last key is a null token.
bool noParameters(const PdfParameters& parameters);

// Applies the pairs from the last to the first, so the earlier of two equal keys wins: calls
// set(key text, value as an integer) for each.
template <class Setter>
void forEachParameter(const PdfParameters& parameters, Setter set) {
  for (auto it = parameters.rbegin(); it != parameters.rend(); ++it) {
    set(it->first.text, pdfIntegerOf(it->second.value));
  }
}

}  // namespace PdfStreamDecoders
