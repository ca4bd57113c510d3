#pragma once

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdint>
#include <string>

// Gives a file a POSIX access ACL of its mode bits plus one named entry, written as the kernel
// keeps it in the "system.posix_acl_access" attribute, so no ACL tools are needed. The mask is
// the group bits, so the mode stays what it was. False when the file system takes no ACL.
enum class AclNamed : uint16_t { User = 0x02, Group = 0x08 };

inline bool addAclEntry(const std::string& path, AclNamed kind, uint32_t id, unsigned permissions) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return false;
  std::string value;
  auto put16 = [&](uint16_t v) { value.append({static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}); };
  auto put32 = [&](uint32_t v) {
    put16(static_cast<uint16_t>(v & 0xffff));
    put16(static_cast<uint16_t>(v >> 16));
  };
  auto entry = [&](uint16_t tag, unsigned perm, uint32_t entryId) {
    put16(tag);
    put16(static_cast<uint16_t>(perm & 7));
    put32(entryId);
  };
  constexpr uint32_t kNoId = 0xffffffffu;
  const unsigned mode = status.st_mode & 0777;
  put32(2);  // the attribute's version
  // Entries in the kernel's order: owner, named users, owning group, named groups, mask, other.
  entry(0x01, mode >> 6, kNoId);
  if (kind == AclNamed::User) entry(0x02, permissions, id);
  entry(0x04, mode >> 3, kNoId);
  if (kind == AclNamed::Group) entry(0x08, permissions, id);
  entry(0x10, mode >> 3, kNoId);
  entry(0x20, mode, kNoId);
  return setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}
