/*
 * Keeps a few numeric settings in a scrambled file of seven 32-bit words, which saving and loading
 * handle in the same order. A record that was loaded is not written again. The checksum over the
 * three emulator settings is cached, and changing one of them or loading marks it stale.
 */
#include "signatures/SignatureConfig.h"

#include <zlib.h>

#include <cstdio>
#include <memory>

#include "foundation/UniqueFile.h"
#include "scanner/files/ScrambledFile.h"

void SignatureConfig::setPath(const std::string& base) { path_ = base + "_mc.dat"; }

void SignatureConfig::setEmulatorMaxInsCount(uint32_t value) {
  emulatorMaxInsCount_ = value;
  crcValid_ = false;
}

void SignatureConfig::setEmulatorMaxAllocs(uint32_t value) {
  emulatorMaxAllocs_ = value;
  crcValid_ = false;
}

void SignatureConfig::setHeurVersion(uint32_t value) {
  heurVersion_ = value;
  crcValid_ = false;
}

bool SignatureConfig::save() {
  if (loaded_) return true;
  UniqueFile file(std::fopen(path_.c_str(), "w+b"));
  // The second word is a zero placeholder until the real size is known.
  if (!file) return false;
  ScrambledFileWriter out(file.get(), kFileKey);
  bool written = out.writeU32(kFileVersion) && out.writeU32(0) && out.writeU32(emulatorMaxInsCount_) &&
                 out.writeU32(emulatorMaxAllocs_) && out.writeU32(heurVersion_) && out.writeU32(reserved_) &&
                 out.writeU32(applicationControlCategoryVersion_);
  if (written) {
    const off_t size = ftello(file.get());
    // Seven words of 4 bytes must end at 28; only then is the size written over the placeholder at
    // offset 4.
    written = size == kFileSize && fseeko(file.get(), 4, SEEK_SET) == 0 && out.writeU32(static_cast<uint32_t>(size));
  }
  // The close comes first in the condition so that it happens even after a failed write, and its
  // own failure counts too.
  return std::fclose(file.release()) == 0 && written;
}

bool SignatureConfig::exists() const {
  UniqueFile file(std::fopen(path_.c_str(), "rb"));
  return file != nullptr;
}

bool SignatureConfig::load() {
  UniqueFile file(std::fopen(path_.c_str(), "rb"));
  if (!file) return false;
  // Measured before the first read, while the bytes left are still the whole file.
  const uint64_t size = bytesLeftInFile(file.get());
  ScrambledFileReader in(file.get(), kFileKey);
  uint32_t version = 0;
  uint32_t sizeWord = 0;
  if (!in.readU32(version) || version != kFileVersion) return false;
  if (!in.readU32(sizeWord) || sizeWord != size) return false;
  if (!in.readU32(emulatorMaxInsCount_) || !in.readU32(emulatorMaxAllocs_) || !in.readU32(heurVersion_)) {
    return false;
  }
  if (!in.readU32(reserved_) || reserved_ > kMaxReservedWord) return false;
  if (!in.readU32(applicationControlCategoryVersion_)) return false;
  loaded_ = true;
  crcValid_ = false;
  return true;
}

uint32_t SignatureConfig::emulatorSettingsCrc() {
  if (crcValid_) return settingsCrc_;
  uint8_t words[12];
  const uint32_t values[3] = {emulatorMaxInsCount_, emulatorMaxAllocs_, heurVersion_};
  for (int i = 0; i < 3; ++i) {
    // Shifting the bytes out gives the same CRC on any host byte order; 20 becomes 14 00 00 00 in
    // hex.
    for (int b = 0; b < 4; ++b) words[i * 4 + b] = static_cast<uint8_t>(values[i] >> (8 * b));
  }
  settingsCrc_ = static_cast<uint32_t>(::crc32(0L, words, sizeof words));
  crcValid_ = true;
  return settingsCrc_;
}
