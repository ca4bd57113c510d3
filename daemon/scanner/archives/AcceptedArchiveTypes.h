#pragma once

#include <array>
#include <string>
#include <string_view>

// The formats an extraction accepts, compared with the engine's format names exactly (same
// length, same characters, letter case significant). A format the engine knows but that is not
// listed here can be listed but is never extracted.
extern const std::array<std::wstring_view, 36> AcceptedArchiveTypes;

bool isAcceptedArchiveType(const std::wstring& formatName);

// The single-stream formats: their extraction gives one decompressed file, which the archive
// tool then extracts once more (and which a deletion repacks).
bool isSingleStreamType(const std::wstring& formatName);
