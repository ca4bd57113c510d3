#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Runs support/pe_view.py (an independent PE reader) over the files and returns its JSON list,
// or nothing when the reader module is not installed (a JSON null when the script failed).
std::optional<nlohmann::json> peView(const std::vector<std::string>& paths);

// Runs another script over the same reader (a path below the source tree) with these arguments
// and parses its JSON output; nothing when the reader module is missing, null when it failed.
std::optional<nlohmann::json> runPeReaderScript(const std::string& script, const std::vector<std::string>& arguments);

// The same reader's view of the data directories (pe_view.py --directories).
std::optional<nlohmann::json> peDirectoryView(const std::vector<std::string>& paths);

// The directory feature values that follow from the same reader's parse (pe_view.py --features):
// one object per file, keyed by feature group name.
std::optional<nlohmann::json> peFeatureView(const std::vector<std::string>& paths);

// The DLLs of the i686 and x86-64 cross-compiler runtimes, those installed (sorted).
std::vector<std::string> mingwRuntimeDlls(bool i686, bool x8664);

// Writes the PE32 and the PE32+ image that build(wide) makes into dir, then lists them with
// every installed cross-compiler runtime DLL: the corpus the reader comparisons run over. A
// missing runtime package is a test failure, not a quiet shrink of the corpus.
std::vector<std::string> builtAndRuntimeImages(const std::string& dir,
                                               const std::function<std::vector<std::uint8_t>(bool wide)>& build);

// PE files that Debian packages of the test setup ship, those that exist on this machine.
std::vector<std::string> installedPeFiles();

// Reads a whole file; empty on failure.
std::vector<unsigned char> readWholeFile(const std::string& path);
