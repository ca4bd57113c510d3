#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

class TreeCascade;
class ClassCascade;

// Every byte of a sub-model cache file is XORed with this key.
inline constexpr std::uint8_t kModelCacheKey = 0xA7;

// Writes size x count bytes scrambled; data is only read (the scrambling goes through a buffer
// of its own, so scan threads may read the same arrays meanwhile). Returns the element count
// written.
std::size_t writeScrambled(const void* data, std::size_t size, std::size_t count, std::FILE* file);
// Reads and unscrambles; returns the element count that the read delivered.
std::size_t readScrambled(void* data, std::size_t size, std::size_t count, std::FILE* file);

// Replaces a cache file with the short form {1, 0} of a sub-model that is not loaded. False when
// the file cannot be opened.
bool writeAbsentCache(const std::string& file);

// The cache of one sub-model is its path + "ai.dat".
void saveTreeCache(const TreeCascade& model);
bool loadTreeCache(TreeCascade& model);
void saveClassCache(const ClassCascade& model);
bool loadClassCache(ClassCascade& model);
// True when the sub-model's cache file exists and is a regular file.
bool cacheFileExists(const std::string& subModelPath);
