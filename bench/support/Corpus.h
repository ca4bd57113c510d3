#pragma once

// The mixed scan corpus the matcher benchmarks share: machine binaries, text, random bytes and
// zeros. Half of the machine's binaries go into the corpus; the other half are handed back as
// sources to cut signatures from, so that what matches is common code, not a copy of itself.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace bench_corpus {

using Bytes = std::vector<uint8_t>;

inline void listFiles(const std::string& dir, std::vector<std::string>& out, int depth,
                      bool (*want)(const std::string&)) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) && depth > 0) listFiles(path, out, depth - 1, want);
    if (S_ISREG(st.st_mode) && st.st_size > 4096 && want(path)) out.push_back(path);
  }
  closedir(d);
}

inline Bytes readFile(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  Bytes b;
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
  if (size <= 0) return b;
  b.resize(std::min(static_cast<size_t>(size), limit));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
  b.resize(static_cast<size_t>(in.gcount()));
  return b;
}

inline bool isElf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char m[4] = {};
  in.read(m, 4);
  return std::memcmp(m,
                     "\x7f"
                     "ELF",
                     4) == 0;
}

inline bool isText(const std::string& path) {
  auto ends = [&](const char* s) {
    size_t n = std::strlen(s);
    return path.size() > n && path.compare(path.size() - n, n, s) == 0;
  };
  return ends(".h") || ends(".txt") || ends(".py") || ends(".html") || ends(".md") ||
         path.find("common-licenses") != std::string::npos;
}

inline void fillFrom(Bytes& out, size_t target, const std::vector<std::string>& files) {
  for (size_t i = 0; out.size() < target && !files.empty(); ++i) {
    Bytes b = readFile(files[i % files.size()], target - out.size());
    out.insert(out.end(), b.begin(), b.end());
    if (i > files.size() * 50) break;
  }
}

struct Corpus {
  Bytes bytes;
  size_t binaryBytes = 0, textBytes = 0, randomBytes = 0, zeroBytes = 0;
  size_t corpusFiles = 0;
  std::vector<std::string> sourceFiles;  // binaries kept out of the corpus, in name order
};

// 45 % binaries, 25 % text, then three fifths of the rest random and the remainder zeros.
inline Corpus buildCorpus(size_t total, std::mt19937_64& rng) {
  std::vector<std::string> elves, texts;
  listFiles("/usr/lib/x86_64-linux-gnu", elves, 1, isElf);
  listFiles("/usr/bin", elves, 0, isElf);
  listFiles("/usr/include", texts, 3, isText);
  listFiles("/usr/share/common-licenses", texts, 0, isText);
  std::sort(elves.begin(), elves.end());
  std::sort(texts.begin(), texts.end());
  Corpus c;
  std::vector<std::string> corpusElves;
  for (size_t i = 0; i < elves.size(); ++i) (i % 2 ? c.sourceFiles : corpusElves).push_back(elves[i]);
  c.corpusFiles = corpusElves.size();

  std::shuffle(corpusElves.begin(), corpusElves.end(), rng);
  c.bytes.reserve(total);
  fillFrom(c.bytes, total * 45 / 100, corpusElves);
  c.binaryBytes = c.bytes.size();
  fillFrom(c.bytes, c.binaryBytes + total * 25 / 100, texts);
  c.textBytes = c.bytes.size() - c.binaryBytes;
  c.randomBytes = (total - c.bytes.size()) * 3 / 5;
  for (size_t i = 0; i < c.randomBytes; ++i) c.bytes.push_back(static_cast<uint8_t>(rng() >> 29));
  c.zeroBytes = total > c.bytes.size() ? total - c.bytes.size() : 0;
  c.bytes.resize(c.bytes.size() + c.zeroBytes, 0);
  return c;
}

}  // namespace bench_corpus
