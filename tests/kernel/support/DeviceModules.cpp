/*
 * Loads the device modules and opens their misc devices for a test. DeviceModules keeps its
 * modules in load order, so the destructor can walk the list backwards; DeviceFile finds its
 * device by minor number and ends up with either an open file or an error. Declare a DeviceFile
 * after the DeviceModules object it depends on, so that it is closed before the modules go.
 */
#include "kernel/support/DeviceModules.h"

#include <gtest/gtest.h>

#include "tirn-vettingclient.h"

DeviceModules::DeviceModules(const std::vector<std::string>& modules) {
  standInCoreReset();
  for (const std::string& module : std::vector<std::string>{"tirn_linux", "tirn_core"}) {
    EXPECT_EQ(ukshim_module_load(module.c_str()), 0) << module;
    loaded_.push_back(module);
  }
  for (const std::string& module : modules) {
    EXPECT_EQ(ukshim_module_load(module.c_str()), 0) << module;
    loaded_.push_back(module);
  }
}

DeviceModules::~DeviceModules() {
  standInCoreShutDown(1);
  for (auto it = loaded_.rbegin(); it != loaded_.rend(); ++it) EXPECT_EQ(ukshim_module_unload(it->c_str()), 0) << *it;
  standInCoreReset();
}

int DeviceModules::unload(const std::string& module) {
  // Forgotten before the unload is tried, so the destructor does not try again even when this one
  // fails.
  std::erase(loaded_, module);
  return ukshim_module_unload(module.c_str());
}

DeviceFile::DeviceFile(const char* device, unsigned flags) {
  const int minor = ukshim_misc_minor(device);
  file_ = minor < 0 ? nullptr : ukshim_misc_open(minor, flags, &error_);
  if (minor < 0) error_ = -19;  // -ENODEV: no such device
}

Packet DeviceFile::read(std::size_t length) {
  // Never a null buffer, not even for a read of nothing: a caller's pointer is always one.
  Packet buffer(length == 0 ? 1 : length);
  const long got = ukshim_file_read(file_, buffer.data(), length);
  // An error and a read of nothing both become an empty packet; the overload taking a raw buffer
  // keeps the result apart.
  buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return buffer;
}

long DeviceFile::registerIn(std::uint32_t group) {
  return ioctl(TIRN_VC_IOCTL_REGISTER, tirnPacket(0, le32Bytes(group)));
}

void DeviceFile::close() {
  if (file_) ukshim_file_close(file_);
  file_ = nullptr;
}
