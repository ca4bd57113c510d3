#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

// Log lines are written where the event happens, with one print to standard error:
//   fprintf(stderr, "%s | INFO  | Daemon ready.\n", logTimestamp());
//   fprintf(stderr, "%s | ERROR | accept error, recovering and continuing...\n", logTimestamp());
// The level word is "INFO " (padded to five columns) or "ERROR"; there is no other level.
// A line that carries any text from outside the daemon (a path, a member name, a command line,
// a process name, what a peer sent) is written with logLine instead, so that such a text can
// never end the line or start a new one.

// The one form every log and trace line gives the bytes of a message: a line feed is written
// "\n", a carriage return "\r", a tab "\t", a backslash "\\" and every other control byte
// (below 0x20, and 0x7f) "\xHH" in lower-case hex; all other bytes are kept. The result holds
// no control byte, so it stays within its line and reads back unambiguously.
std::string escapeLogText(std::string_view text);

// The text a line shows of a long outside text: the text itself when it has at most `keep`
// bytes, else its first `keep` bytes (never a split UTF-8 character) followed by
// "…(N bytes)" with its whole length. A wide text is shown as the bytes it stands for (a path
// widened byte by byte as those bytes, any other text in UTF-8), so that no locale can make
// the line fail to format. kWholeText keeps it whole.
constexpr size_t kLogTextKeep = 160;
constexpr size_t kWholeText = static_cast<size_t>(-1);
std::string cutLogText(std::string_view text, size_t keep = kLogTextKeep);
std::string cutLogText(const std::wstring& text, size_t keep = kLogTextKeep);

// Writes "<time> | <level> | <message>" in one print, the message escaped (escapeLogText) up to
// the newlines it ends with, which are written as they are ("\n", or "\n\n" for a line
// followed by an empty one). level is "INFO " or "ERROR".
void logLine(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The message of logLine, formatted and escaped, with `tail` put before its closing newlines
// (a newline is added when it has none); for writers of their own kind of line.
std::string formatLogMessage(const char* format, va_list arguments, const std::string& tail = std::string());

// Current local time as "%Y-%m-%d %H:%M:%S". The text lives in a static 64-byte buffer that
// the next call overwrites, so a line may carry the time formatted by a concurrent caller.
const char* logTimestamp();

// True while trace output is off. The trace document ("debugConfigJson" in the data directory)
// is read on the first call and afterwards only by a call that comes more than 300 seconds
// after the call before it. Trace is on only when its "EnabledOutputDebugString" member is the
// JSON boolean true.
bool traceDisabled();

// One trace line on standard error: the process id as "%12d ", the message (at most 4077
// characters, the rest is cut; escaped as log lines are, up to the newlines it ends with) and a
// newline that is always added. Nothing is formatted while the trace is off.
void debugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The wide twin of debugTrace: the line is built from wide characters and written to the same
// byte stream, converted to the multibyte text of the process locale.
void debugTraceWide(const wchar_t* format, ...);

// Appends the formatted text (at most 4090 bytes, no newline added) to "/ccLog.<time>.txt",
// named after the time of the first successful open. Returns the byte count written, or -1
// when the file cannot be opened (the next call tries again under a new name).
int appendCcLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
