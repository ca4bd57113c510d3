#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/UniqueFd.h"

class NameCache;

// The path-name unit ("_fns"): wildcard patterns over the components of a file path, each bound
// to a verdict name. Accepted bundle lines are kept, scrambled, in "_sig.dat" as
// "pattern|id\n" so that a later run can rebuild the same entries.
class FnsDatabase {
 public:
  using ExpandPath = void (*)(std::vector<std::wstring>& paths, const std::wstring& pattern);

  struct Entry {
    std::vector<std::wstring> components;
    int32_t id = 0;
  };

  // Key byte of "_sig.dat".
  static constexpr uint8_t kFileKey = 0xA7;

  FnsDatabase();
  ~FnsDatabase();
  FnsDatabase(const FnsDatabase&) = delete;
  FnsDatabase& operator=(const FnsDatabase&) = delete;

  void setPath(const std::string& unitPath);
  bool exists();
  // Rebuilds the entries from the data file; false at the first bad line (the entries read
  // before it stay).
  bool load(ExpandPath expandPath);
  // Starts an empty data file and holds it open for the lines added while filling.
  bool create();
  // Closes the data file.
  void save();
  // One "name,pattern" line: true when accepted (its pattern expanded, the name stored and the
  // line written).
  bool loadFromBundle(const std::wstring& line, NameCache& names, ExpandPath expandPath);

  // Expands one pattern and appends the accepted component lists; false without a callback or
  // when the callback returned nothing.
  static bool expandPattern(const std::wstring& pattern, ExpandPath expandPath,
                            std::vector<std::vector<std::wstring>>& out);

  const std::vector<Entry>& entries() const { return entries_; }
  const std::string& path() const { return path_; }

 private:
  std::vector<Entry> entries_;
  std::string path_;
  UniqueFd descriptor_;  // held from create to save
};
