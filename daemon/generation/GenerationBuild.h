#pragma once

#include <cstdint>
#include <string>
#include <vector>

class SignatureBundle;

// The builders of a signature database generation and the process-wide values a bundle carries
// besides signatures. Only one build runs at a time: every builder takes the same build lock, so
// the side stores and counters below are written by one thread at a time. Nothing else writes
// them; readers that run alongside a build may see a value half-way through a pass.
namespace Scanner {

// Side stores, refilled by the bundle build and the cached load.
extern std::string apcdText;
extern std::string unhkText;
extern std::string linitText;
extern std::vector<std::wstring> acwlList;
extern std::vector<std::wstring> cpwlList;
extern std::vector<std::wstring> alwlList;
extern std::vector<std::wstring> ahwlList;
extern std::vector<std::wstring> apcfgLines;
extern int32_t runLuaOption;
extern int32_t unhookOption;

// Builds a generation from the bundles (the first one is the primary bundle), publishes it and
// deletes every other generation's files. The generation is written under temporary names,
// synced, put in place and loaded back from its files before it is used. False when the list is
// empty, the primary bundle isn't open, or the build failed part-way (the previous database then
// stays current, the new generation's files are removed and lastBuildFailure says why).
bool initBundle(const std::vector<SignatureBundle*>& bundles);
// Why the last bundle build that failed part-way gave up.
std::string lastBuildFailure();
// Removes the files a build that was interrupted (a crash, a kill) left under temporary names.
void removeInterruptedBuild();
// Publishes an empty generation.
bool initNoSig();
// Publishes a generation built from a plain text file of signature lines.
bool initCustom(const std::wstring& path);
// Publishes a generation by loading the files an earlier build wrote; false when they are
// missing, damaged or belong to other header words.
bool initCache(uint32_t generation, uint32_t fv1, uint32_t fv2);

// Appends the bytes of each named ".linit" entry to text and rewrites the side file
// generation base + suffix after every name; returns the text.
std::string loadLinitEntries(SignatureBundle& bundle, const std::vector<std::string>& names, std::string text,
                             const std::string& suffix, uint32_t generation);
// Appends the side-file lines of each named ".apcfg" entry to lines and rewrites the side file
// generation base + suffix after every name; returns the lines.
std::vector<std::wstring> loadApcfgEntries(SignatureBundle& bundle, const std::vector<std::string>& names,
                                           std::vector<std::wstring> lines, const std::string& suffix,
                                           uint32_t generation);

// The same two loaders writing the side file at an explicit path (a build may write its
// generation under a base other than the plain one, see GenerationObjects.h).
std::string loadLinitEntriesAt(SignatureBundle& bundle, const std::vector<std::string>& names, std::string text,
                               const std::string& sideFilePath);
std::vector<std::wstring> loadApcfgEntriesAt(SignatureBundle& bundle, const std::vector<std::string>& names,
                                             std::vector<std::wstring> lines, const std::string& sideFilePath);

}  // namespace Scanner
