#pragma once

// The device modules over the stand-in interceptor core, loaded in the order a machine loads
// them, and their files driven as the system calls would drive them.

#include <cstdint>
#include <string>
#include <vector>

#include <ukshim/ukshim.h>
#include <ukshim/ukshim_devices.h>

#include "kernel/support/StandInCore.h"
#include "protection/support/FakeInterceptorDevice.h"

using Packet = Bytes;

// Loads tirn_linux, the stand-in core and the modules named (any of "tirn_vcd", "tirn_ped"), and
// unloads them in reverse; the core's state is reset both ways.
class DeviceModules {
 public:
  explicit DeviceModules(const std::vector<std::string>& modules);
  ~DeviceModules();
  DeviceModules(const DeviceModules&) = delete;
  DeviceModules& operator=(const DeviceModules&) = delete;

  // Unloads one module early (it is then not unloaded again); its result.
  int unload(const std::string& module);

 private:
  std::vector<std::string> loaded_;
};

// An open file of a misc device; closed (released) on destruction unless closed already.
class DeviceFile {
 public:
  DeviceFile(const char* device, unsigned flags = 2 /* O_RDWR */);
  ~DeviceFile() { close(); }
  DeviceFile(const DeviceFile&) = delete;
  DeviceFile& operator=(const DeviceFile&) = delete;

  bool isOpen() const { return file_ != nullptr; }
  int openError() const { return error_; }
  long read(void* buffer, std::size_t length) { return ukshim_file_read(file_, buffer, length); }
  Packet read(std::size_t length);
  long write(const Packet& packet) { return write(packet.data(), packet.size()); }
  long write(const void* buffer, std::size_t length) { return ukshim_file_write(file_, buffer, length); }
  long ioctl(unsigned command, const void* argument = nullptr) {
    return ukshim_file_ioctl(file_, command, reinterpret_cast<unsigned long>(argument));
  }
  long ioctl(unsigned command, const Packet& argument) { return ioctl(command, argument.data()); }
  unsigned poll(int timeoutMs = 0) { return ukshim_file_poll(file_, 0x41 /* POLLIN | POLLRDNORM */, timeoutMs); }
  void setFlags(unsigned flags) { ukshim_file_set_flags(file_, flags); }
  // Registers in `group` as a guard worker does.
  long registerIn(std::uint32_t group);
  void close();

 private:
  struct file* file_ = nullptr;
  int error_ = 0;
};
