#pragma once

#include <array>
#include <cstddef>
#include <vector>

// A class or feature name as the models keep it: 60 bytes, NUL-terminated.
using ModelName = std::array<char, 60>;

// Turns count names packed ten doubles each (six bytes per double, most significant first) into
// name buffers. values must hold 10 x count doubles.
std::vector<ModelName> unpackNames(const double* values, std::size_t count);
