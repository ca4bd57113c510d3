#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parsers/HttpMessageParser.h"

// A stored mail message with a multipart body: the boundary declared in its header section is
// found, the parts between boundary lines (nested multiparts flattened into one sequence) are
// walked, each part's MIME headers parsed, and attachment data decoded from base64 or
// quoted-printable. Only CR LF line ends are understood; a bare-LF mail is never split.

struct MimeParameter {
  std::string name;
  std::string value;
};

struct MimePartHeaders {
  std::string contentType;
  std::string contentSubtype;
  std::vector<MimeParameter> parameters;  // a quoted value keeps its quotes
  std::string contentTransferEncoding;
  std::string contentDescription;
  std::string contentId;
  std::string contentLocation;
  std::string contentDisposition;
  std::vector<MimeParameter> dispositionParameters;
};

struct MimePart : MimePartHeaders {
  std::string data;  // decoded for attachments, as it stands otherwise
};

// A boundary value is kept to this many bytes. Mail allows 70; the cap keeps an unquoted value,
// which runs to the end of its line, from making every boundary test long.
inline constexpr std::size_t kMaxMimeBoundaryBytes = 256;

class MimeMessageParser {
 public:
  // Reads the whole file, fills the token queue and positions the parser on the message's first
  // boundary line; false when the file can't be read, holds fewer than two tokens or declares no
  // boundary.
  bool begin(const std::string& path);
  // The same on bytes already in memory (tests, fuzzing).
  bool beginFromBuffer(std::string bytes);

  // 1: one part produced (in part and appended to parts()); 0: the part's header block could
  // not be parsed; 2: the input ended before another start boundary.
  int32_t extractParts(MimePart& part);
  const std::vector<MimePart>& parts() const { return parts_; }
  std::vector<MimePart> takeParts() { return std::move(parts_); }

  MessageToken nextToken();
  MessageToken lexToken();
  unsigned char advance() { return source_.advance(); }
  bool atEnd() const { return source_.atEnd(); }
  bool findFirstBoundary();
  bool parsePartHeaders(MimePartHeaders& headers);
  const std::string& makeBoundaryStrings();

  // Stops at the first bad escape or at one cut short by the end of the input, keeping what was
  // decoded.
  static std::string decodeQuotedPrintable(const std::string& in);
  static void decodeQuotedPrintableInPlace(std::string& text);
  // The same over length bytes at text; returns how many it wrote there.
  static std::size_t decodeQuotedPrintableInPlace(char* text, std::size_t length);
  static int32_t hexDigitValue(unsigned char byte) { return HttpMessageParser::hexDigitValue(byte); }

 private:
  bool prime();
  const MessageToken& peek() const;
  // The peeked token's text, also when it still lies in the message.
  std::string_view peekText() const;
  // Takes the front token as it stands, its text perhaps still in the message.
  MessageToken takeToken();
  void skipToken();
  // Copies a text that still lies in the message into the token.
  void fetchText(MessageToken& token) const;
  // lexToken into a reused token, leaving part data and words in the message.
  void lexDeferred(MessageToken& token);
  void endOfInput(MessageToken& token, bool remember);
  // Both start with the byte just handed out, which is always a byte of the message.
  void runRule(MessageToken& token);
  void dataRun(MessageToken& token);
  void pushBoundary(std::string value);
  void remember(const MessageToken& token);

  std::vector<MimePart> parts_;
  std::string data_;
  HttpByteSource source_;
  bool firstBoundary_ = true;
  // What the lexer expects next. Empty, Header and StartBound all mean ordinary header lexing;
  // FirstStartBound reads the lines in front of the first boundary; Data reads part data.
  enum class LexState : uint8_t { Empty, Header, Bound, StartBound, FirstStartBound, Data };
  LexState lexState_ = LexState::Empty;
  // Whether the last remembered token was one after which a blank line opens part data (only
  // its kind is ever consulted).
  bool lastOpensData_ = false;
  MessageTokenQueue tokens_;
  std::vector<std::string> boundaryStack_;
  std::string currentBoundary_;
  bool boundaryChanged_ = false;
};

// Keeps only the bytes of the base64 alphabet and '='.
std::string mimeBase64Filter(const std::string& in);
// Decodes until the first '=' or the first byte outside the alphabet other than CR and LF.
std::string mimeBase64Decode(const std::string& in);
// mimeBase64Decode(mimeBase64Filter(in)) in one pass, without the filtered copy; the other
// forms decode over their input, the last over length bytes at text, returning how many it
// wrote there.
std::string mimeBase64DecodeFiltered(const std::string& in);
void mimeBase64DecodeFilteredInPlace(std::string& text);
std::size_t mimeBase64DecodeFilteredInPlace(char* text, std::size_t length);
std::string mimeBase64Encode(const std::uint8_t* bytes, std::uint32_t length);
// True when the file begins with one of the headers mail programs write first into a mailbox.
bool isMailboxFile(const std::string& path);
