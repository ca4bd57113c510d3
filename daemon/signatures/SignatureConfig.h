#pragma once

#include <cstdint>
#include <string>

// The numeric settings that arrive with the signatures (emulator limits, heuristics version,
// application-control category version), kept per generation in a small scrambled file.
// Filled and saved on the building thread; read-only afterwards.
class SignatureConfig {
 public:
  static constexpr uint8_t kFileKey = 0x3D;
  static constexpr uint32_t kFileVersion = 4;
  static constexpr uint32_t kFileSize = 28;
  static constexpr uint32_t kMaxReservedWord = 131072;

  SignatureConfig() = default;

  // The file is base + "_mc.dat".
  void setPath(const std::string& base);
  bool create() { return true; }
  // Writes the file, unless the record was loaded from it; false when it can't be written.
  bool save();
  bool exists() const;
  // Reads the file: version, size word equal to the file's size, then the five values (the
  // reserved word at most 131072). Values read before a failure stay in the record.
  bool load();

  void setEmulatorMaxInsCount(uint32_t value);
  void setEmulatorMaxAllocs(uint32_t value);
  void setHeurVersion(uint32_t value);
  void setApplicationControlCategoryVersion(uint32_t value) { applicationControlCategoryVersion_ = value; }

  uint32_t emulatorMaxInsCount() const { return emulatorMaxInsCount_; }
  uint32_t emulatorMaxAllocs() const { return emulatorMaxAllocs_; }
  uint32_t heurVersion() const { return heurVersion_; }
  uint32_t applicationControlCategoryVersion() const { return applicationControlCategoryVersion_; }
  uint32_t reservedWord() const { return reserved_; }
  bool loaded() const { return loaded_; }
  const std::string& path() const { return path_; }

  // CRC-32 of the three emulator settings as little-endian words, computed when stale.
  uint32_t emulatorSettingsCrc();

 private:
  bool loaded_ = false;
  std::string path_;
  uint32_t emulatorMaxInsCount_ = 4500000;
  uint32_t emulatorMaxAllocs_ = 20;
  uint32_t heurVersion_ = 0;
  uint32_t applicationControlCategoryVersion_ = 0;
  uint32_t reserved_ = 0;
  uint32_t settingsCrc_ = 0;
  bool crcValid_ = false;
};
