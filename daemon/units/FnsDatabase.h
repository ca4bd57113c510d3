#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/UniqueFd.h"

class DetectionList;
class MalwareFlagTable;
class NameCache;
struct FileScanResult;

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

  // Checks a file path against every entry, in entry order: a hit appends a record (score 0)
  // to list, except that an "ACC." name only adds its ids to result (when given). False,
  // with nothing appended, for a path of fewer than two components. Only reads the unit, so
  // any number of scans may run at once.
  bool scan(const std::wstring& path, DetectionList& list, NameCache& names, const MalwareFlagTable& flags,
            FileScanResult* result) const;

  // Entry components from index i against path components from index j: "**" covers zero or
  // more components with at least one left for the rest, "*" exactly one, anything else one
  // component by matchComponent. Memoised, so a crafted path costs at most entry x path steps.
  static bool matchComponents(const std::vector<std::wstring>& entry, size_t i, const std::vector<std::wstring>& path,
                              size_t j);
  // One path component against one entry component: '?' any one character, '*' a run of
  // characters (one or more when it ends the pattern, else zero or more), other letters alike
  // regardless of ASCII case. Text x pattern steps at most.
  static bool matchComponent(const std::wstring& text, const std::wstring& pattern);

  const std::vector<Entry>& entries() const { return entries_; }
  const std::string& path() const { return path_; }

 private:
  void addEntry(std::vector<std::wstring>&& components, int32_t id);

  std::vector<Entry> entries_;
  // Entries of two or more components, found by what the path's last component must be: those
  // whose last component is a plain name under that name lowered, those whose last component
  // starts with a plain head before its first wildcard under that head lowered (with the head
  // lengths in use), the others in one list. Every list holds entry indices in ascending order
  // and each entry is in one list only, so a scan that merges them keeps entry order.
  std::unordered_map<std::wstring, std::vector<uint32_t>> byLastName_;
  std::unordered_map<std::wstring, std::vector<uint32_t>> byHead_;
  std::vector<size_t> headLengths_;
  std::vector<uint32_t> otherEntries_;
  std::string path_;
  UniqueFd descriptor_;  // held from create to save
};
