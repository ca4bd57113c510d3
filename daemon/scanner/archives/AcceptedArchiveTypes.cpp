/*
 * Decides by format name what extraction accepts, before it writes anything, and which formats
 * count as one stream.
 */
#include "scanner/archives/AcceptedArchiveTypes.h"

#include <algorithm>

// A new name needs the count raised here and in the header; a slot left unfilled would match an
// empty name.
const std::array<std::wstring_view, 36> AcceptedArchiveTypes = {
    L"APM",    L"Arj",      L"Cpio", L"CramFS", L"Dmg",  L"ELF",  L"FLV",   L"Lzh",   L"lzma",
    L"lzma86", L"MachO",    L"MBR",  L"MsLZ",   L"Mub",  L"Ppmd", L"Rpm",   L"Split", L"SquashFS",
    L"VHD",    L"Compound", L"HFS",  L"Iso",    L"Nsis", L"gzip", L"bzip2", L"Xar",   L"xz",
    L"Z",      L"7z",       L"Cab",  L"Rar",    L"tar",  L"Udf",  L"wim",   L"zip",   L"Rar5",
};

bool isAcceptedArchiveType(const std::wstring& formatName) {
  return std::find(AcceptedArchiveTypes.begin(), AcceptedArchiveTypes.end(), formatName) != AcceptedArchiveTypes.end();
}

bool isSingleStreamType(const std::wstring& formatName) {
  // The accepted names lzma and Z give false here.
  return formatName == L"gzip" || formatName == L"bzip2" || formatName == L"xz";
}
