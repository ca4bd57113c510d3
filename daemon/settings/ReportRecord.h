#pragma once

#include <array>
#include <cstdint>
#include <string>

// One row of table `reports`: what the builders fill, what the listings return.
// The integer and text fields are indexed like their columns, so i[3] is column `i3`
// and w[1] is column `w1`; element 0 of both arrays is never stored or read.
struct ReportRecord {
  static constexpr int kFieldCount = 40;

  int32_t id = 0;  // given by SQLite; ignored when inserting
  int32_t type = 0;
  int32_t subType = 0;
  std::array<int64_t, kFieldCount + 1> i{};
  std::array<std::wstring, kFieldCount + 1> w{};
  std::wstring consoleUsername;
  std::array<uint8_t, 6> firstMacAddress{};
  std::array<uint8_t, 16> guid{};
  int32_t date = 0;       // seconds since 1970 (UTC)
  std::string dateText;   // local time as the listings format it; never written
  std::string hddSerial;  // UTF-8
};
