#include "foundation/CommandLineText.h"

std::string cutCommandLine(std::string text) {
  if (text.size() <= kCommandLineKeep) return text;
  size_t cut = kCommandLineKeep;
  // Back to the start of a character (continuation bytes are 10xxxxxx), at most the three bytes
  // a character can have before its last: arguments need not be UTF-8 at all.
  while (cut > kCommandLineKeep - 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += kCommandLineCutMark;
  return text;
}
