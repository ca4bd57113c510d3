#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "parsers/PdfObjects.h"

// Decodes a CCITTFaxDecode stream coded one-dimensionally (Group 3, /K 0) into a packed bitmap,
// one bit per pixel, rows padded to whole bytes; two-dimensional coding is refused. One decoder
// serves one stream on one thread.
class CcittFaxDecoder {
 public:
  // The bitmap may not be larger than this (100 MiB), nor a row wider than kMaxColumns pixels.
  static constexpr int64_t kMaxImageLength = 104857600;
  static constexpr int32_t kMaxColumns = 26214400;

  explicit CcittFaxDecoder(std::string input = {});

  // Reads /Columns, /Rows, /K, /EndOfLine, /EncodedByteAlign, /EndOfBlock and /BlackIs1 from the
  // pairs, the earlier of two equal keys winning. A boolean counts only when written as a number.
  void setParameters(const PdfParameters& parameters);
  // The most bytes decode may hand back; a bitmap that would be longer fails the decode.
  void setOutputLimit(uint64_t limit) { outputLimit_ = limit; }

  // False for a size the bitmap can't have: columns below 1, rows below 0, or past the bounds.
  bool allocateImage();
  // On success output becomes the bitmap up to its last painted byte, inverted unless /BlackIs1
  // is set; on failure output is left alone.
  bool decode(std::string& output);
  // Rows the last decode went through before it stopped; rows past the data are never walked.
  int32_t rowsWalked() const { return rowsWalked_; }

  int32_t columns = 1728;
  int32_t rows = 0;
  int32_t k = 0;
  int32_t endOfLine = 0;
  int32_t encodedByteAlign = 0;
  int32_t endOfBlock = 1;
  int32_t blackIs1 = 0;

 private:
  void decodeRows1D(int32_t rowCount);
  void decodeRow1D(uint64_t rowOffset);
  uint32_t readBits(int n);
  void unreadBits(int n) { bitCursor_ = static_cast<uint64_t>(n) > bitCursor_ ? 0 : bitCursor_ - n; }
  void skipEndOfLine();
  void alignToByte();
  void paintBlackRun(uint64_t rowOffset, int64_t column, int64_t length);

  struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
  };

  std::string input_;
  uint64_t usedLength_ = 0;
  uint64_t bitCursor_ = 0;  // bytePosition * 8 + bitPosition
  int32_t width_ = 0;
  bool byteAlign_ = false;
  std::unique_ptr<uint8_t, FreeDeleter> image_;
  uint64_t imageLength_ = 0;  // the bitmap's size as its parameters give it
  uint64_t allocated_ = 0;    // the part of it that may be painted within the output limit
  uint64_t outputLimit_ = UINT64_MAX;
  bool overflow_ = false;
  int32_t rowsWalked_ = 0;
};
