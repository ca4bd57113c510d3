#include "heuristics/VbaOpcodeTables.h"

#include <initializer_list>

namespace {

struct ShiftRange {
  std::int32_t last;
  std::int32_t add;
};

std::vector<std::int32_t> shiftTable(std::size_t size, std::initializer_list<ShiftRange> ranges) {
  std::vector<std::int32_t> table(size, 0);
  std::int32_t first = 0;
  for (const ShiftRange& range : ranges) {
    for (std::int32_t raw = first; raw <= range.last; ++raw) table[static_cast<std::size_t>(raw)] = range.add;
    first = range.last + 1;
  }
  return table;
}

struct LayoutGroup {
  std::int32_t layout;
  std::initializer_list<std::int32_t> opcodes;
};

}  // namespace

void VbaOpcodeTables::build() {
  vba5Shift = shiftTable(171, {{68, 0}, {71, 1}, {112, 3}, {151, 7}, {165, 8}, {167, 9}, {170, 10}});
  vba6Shift = shiftTable(179, {{173, 0}, {175, 1}, {178, 2}});
  trailingData.assign(kCommonOpcodes, 0);
  for (const std::int32_t opcode : {166, 185, 205, 206, 227, 230, 231}) trailingData[static_cast<std::size_t>(opcode)] = 1;
  operandLayout.assign(kCommonOpcodes, 0);
  const LayoutGroup groups[] = {
      {1, {35, 42, 49, 70, 85, 86, 114, 138, 145, 165, 172, 175, 179, 207, 225, 227, 235}},
      {2, {90}},
      {3, {116, 150, 151}},
      {4, {102, 148, 157, 158, 201, 238}},
      {5, {31,  32,  33,  34,  39,  40,  41,  46,  47,  48,  53,  54,  57,  58,
           61,  62,  73,  74,  153, 154, 163, 168, 204, 212, 232, 251, 261}},
      {6, {243}},
      {8, {245}},
      {11, {92, 173, 176, 180, 182, 241}},
      {51, {36, 37, 38, 43, 44, 45, 50, 51, 52, 55, 56, 59, 60, 63, 64, 65, 66, 67, 68, 117, 118, 119}},
      {517, {194, 195, 196, 197, 228, 229}},
      {1111, {159, 169, 170, 174, 177, 181, 183}},
  };
  for (const LayoutGroup& group : groups)
    for (const std::int32_t opcode : group.opcodes) operandLayout[static_cast<std::size_t>(opcode)] = group.layout;
}

void VbaOpcodeTables::release() {
  for (auto* table : {&vba5Shift, &vba6Shift, &trailingData, &operandLayout}) {
    table->clear();
    table->shrink_to_fit();
  }
}
