// The same signatures for the daemon and for the YARA command line, and the two detection sets
// side by side: whole-file MD5s (a "filesize ==" test before "hash.md5" for the peer) and byte
// patterns of 8-40 bytes, some with nibble masks and gaps, cut from real files. Shared by the
// end-to-end comparison and its benchmark.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

struct CutSignatures {
  // Bundle entries (entry name, bytes) for writeSignedBundle.
  std::vector<std::pair<std::string, std::string>> entries;
  // The same signatures as YARA rules, one rule per signature, named after it with '_' for '.'.
  std::string rules;
  int digests = 0;
  int patterns = 0;
};

// Signature names start with `prefix` (no '_' in it). Each file of `digestSources` gives the
// MD5 of its whole content; each of `nearMisses` the MD5 of its content with one byte changed
// (so it matches nothing). `patterns` byte patterns are cut from `patternSources` at places
// `seed` picks, with enough distinct bytes not to be filler. Files that can't be read are left
// out.
CutSignatures cutSignatures(const std::string& prefix, const std::vector<std::string>& digestSources,
                            const std::vector<std::string>& nearMisses, const std::vector<std::string>& patternSources,
                            int patterns, std::uint64_t seed);

// Path -> the signature names reported for it.
using Detections = std::map<std::string, std::set<std::string>>;

// From the client's scan output ("<path> : Malware Detected (N%) - <name>").
Detections clientDetections(const std::string& scanOutput);
// From `yara -r` output ("<rule> <path>"), rule names turned back into signature names.
Detections yaraDetections(const std::string& yaraOutput);

// One line per file the two disagree on: detected by one side only, or reported by the daemon
// under a name YARA did not find in that file (the daemon names one detection per file).
std::vector<std::string> detectionDifferences(const Detections& ours, const Detections& yara);

}  // namespace e2e
