/*
 * Derives a 16-byte machine identifier by hashing a text that describes the hardware. The text
 * comes from the "ip link" output; only when no interface qualifies is it built from the first
 * disk and the host name, and the hardware address then stays zero. The disk table is scanned and
 * read under its mutex, either for that fallback or for a caller that wants the disk description.
 */
#include "foundation/MachineIdentity.h"

#include "foundation/CommandRunner.h"
#include "foundation/HardDiskRecord.h"
#include "foundation/Md5Digest.h"
#include "foundation/Portability.h"
#include "foundation/StringHelpers.h"
#include "foundation/SystemRoot.h"

#include <cctype>
#include <mutex>

namespace {

// "ip link" starts every interface with a line "<index>: <name>: ...".
bool isInterfaceHeader(const std::string& line) {
  return !line.empty() && std::isdigit(static_cast<unsigned char>(line[0]));
}

std::string describeDisk(const HardDiskRecord& disk) {
  std::string text;
  for (const char* part : {disk.vendor, disk.model, disk.serial}) {
    // Tests the text so far, not the part: an empty vendor leaves no leading space, but an empty
    // model between two filled parts leaves two spaces.
    if (!text.empty()) text += ' ';
    text += part;
  }
  return text;
}

}  // namespace

std::string identityTextFromIpLink(const std::vector<std::string>& lines, HardwareAddress& address) {
  static const std::string etherLabel = "link/ether";
  std::string text;
  bool addressTaken = false;
  // Stops one line early because each header is read together with the line after it.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (!isInterfaceHeader(lines[i])) continue;
    const std::string& header = lines[i];
    const std::string& link = lines[i + 1];
    size_t ether = link.find(etherLabel);
    if (ether == std::string::npos) continue;
    // The 1 skips the space after the label; the length check keeps substr from throwing when the
    // line ends right at the label.
    std::string rest =
        ether + etherLabel.size() + 1 <= link.size() ? link.substr(ether + etherLabel.size() + 1) : std::string();

    size_t firstColon = header.find(':');
    if (firstColon == std::string::npos) continue;
    size_t secondColon = header.find(':', firstColon + 1);
    if (secondColon == std::string::npos) continue;
    std::string name = header.substr(firstColon + 1, secondColon - firstColon - 1);
    if (name.find("lo") != std::string::npos || name.find("br") != std::string::npos) continue;

    size_t start = rest.find_first_not_of(' ');
    rest = start == std::string::npos ? std::string() : rest.substr(start);
    rest = rest.substr(0, rest.find(' '));
    std::string digits;
    for (char c : rest) {
      if (c != ':') digits += c;
    }
    // For "link/ether 52:54:00:12:34:56 brd ..." under a header at index 2, digits is
    // "525400123456" and the text gains " mac2:525400123456".
    if (digits.size() != 12) continue;
    if (!addressTaken) {
      hexToBytes(address.data(), digits.c_str(), static_cast<int>(address.size()));
      addressTaken = true;
    }
    // The index is part of the hashed text, so the same address on a different output line gives a
    // different identity.
    text += " mac" + std::to_string(i) + ":" + digits;
  }
  return text;
}

bool collectMachineIdentity(MachineIdentity& identity, HardwareAddress& address, std::string* identityText,
                            std::string* diskDescription) {
  identity.fill(0);
  address.fill(0);
  std::string text = identityTextFromIpLink(runProgramLines({"ip", "link"}), address);

  if (diskDescription != nullptr || text.empty()) {
    // Scan and read under one lock, so a concurrent collection can't tear slot 0.
    std::lock_guard<std::mutex> lock(HardDiskMutex);
    if (diskDescription != nullptr) {
      scanHardDisksLocked();
      *diskDescription = describeDisk(HardDisk[0]);
    }
    if (text.empty()) {
      scanHardDisksLocked();
      const HardDiskRecord& disk = HardDisk[0];
      // These labels and dashes are hashed as they stand; changing one changes the identity of
      // each machine that uses the fallback.
      text = std::string(" hdid:") + disk.vendor + "-" + disk.model + "-" + "-" + disk.serial;
      text += " name:" + readFirstLine(systemPath("/etc/hostname"));
    }
  }
  if (identityText != nullptr) *identityText = text;
  md5Digest(identity.data(), text.data(), static_cast<int32_t>(text.size()));
  return true;
}

bool getMachineIdentity(MachineIdentity& identity, HardwareAddress& address) {
  return collectMachineIdentity(identity, address);
}
