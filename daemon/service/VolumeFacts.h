#pragma once

#include <cstdint>
#include <string>

// What a detection records of the volume that holds the file; carried unchanged from the
// threat record into the file part of the cloud event.
struct VolumeFacts {
  std::wstring volumeText1;
  std::wstring volumeText2;
  std::wstring volumeText3;
  uint64_t totalSpace = 0;
  uint64_t volumeValue = 0;
  int32_t storageType = 0;
  int32_t volumeInt = 0;
  std::wstring volumeText4;
  std::wstring volumeText5;
  int32_t volumeInt2 = 0;
  int32_t volumeInt3 = -1;
};
