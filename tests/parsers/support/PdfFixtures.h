#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/ProgramTools.h"
#include "parsers/PdfObjects.h"

// Decode parameters as the object parser hands them over: (name, number) pairs.
PdfParameters pdfParameters(const std::vector<std::pair<std::string, float>>& pairs);
// A name or keyword token.
PdfToken pdfNameToken(const std::string& text, PdfTokenKind kind = PdfTokenKind::Name);

// zlib-compressed bytes; zlibZeros compresses count zero bytes without holding them.
std::string zlibCompressed(const std::string& data, int level = 6);
std::string zlibZeros(uint64_t count);

// Runs a program (no shell) with its standard input from a file or nothing; its standard output
// as bytes. ok is false when it could not run or exited with a status other than 0.
std::string runProgram(const std::vector<std::string>& argv, bool& ok, const std::string& stdinPath = {});
