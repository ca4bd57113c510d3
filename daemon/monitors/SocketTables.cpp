/*
 * Turns the text of the kernel's network tables into records: sockets, IPv4 and IPv6 multicast
 * memberships, and the gateway from the route table. The table parsers take text already read and
 * walk each line with a LineCursor, column by column; only the two gateway functions at the end
 * read a file themselves. A socket's interface is found by comparing its local address, as text,
 * with an InterfaceAddresses list that the caller fetches beforehand. Malformed socket and IPv6
 * group lines are skipped, while a malformed IPv4 group line ends its table.
 */
#include "monitors/SocketTables.h"

#include "foundation/Log.h"
#include "foundation/NetworkCard.h"
#include "foundation/SystemRoot.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

// A longer name makes parseIgmp6Table skip the line, whereas parseIgmpTable cuts a name at the
// limit below.
constexpr size_t kInterfaceNameLimit = 15;
constexpr size_t kIgmpDeviceNameLimit = 10;

// The kernel writes a socket table's addresses, and the igmp groups, as host-order numbers of
// 4 bytes each: read back into a host-order integer, the bytes in memory are in network order.
void storeHostOrderWord(uint32_t word, uint8_t* bytes) { std::memcpy(bytes, &word, sizeof word); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A cursor over one line of kernel text: every read checks what is left, and a number that
// does not fit its field fails instead of wrapping.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}

  void skipSpace() {
    while (!text_.empty() && isSpace(text_.front())) text_.remove_prefix(1);
  }
  // Blanks are not skipped, so the character must come directly next; the cursor moves only on a
  // match.
  bool expect(char c) {
    if (text_.empty() || text_.front() != c) return false;
    text_.remove_prefix(1);
    return true;
  }
  // Up to `limit` hex digits (at least one).
  bool hexDigits(size_t limit, std::string_view& digits) {
    // Digits beyond the limit stay in the cursor. A caller finds an overlong run either by
    // atBlankOrEnd afterwards, or by passing a larger limit and checking the length.
    size_t n = 0;
    while (n < text_.size() && n < limit && isHexDigit(text_[n])) ++n;
    if (n == 0) return false;
    digits = text_.substr(0, n);
    text_.remove_prefix(n);
    return true;
  }
  // Leading blanks skipped, as the kernel pads its columns.
  template <class Number>
  bool number(Number& value, int base) {
    skipSpace();
    const char* begin = text_.data();
    const char* end = begin + text_.size();
    // from_chars takes a minus sign for signed types in base 16 too; a hex column has no negative
    // values.
    if (base == 16 && begin != end && *begin == '-') return false;
    // Reading stops at the first character that is no digit, so "12:" gives 12 and leaves ":" for
    // expect. A number too large for its type is an error and leaves value as it was.
    const auto [stop, error] = std::from_chars(begin, end, value, base);
    if (error != std::errc()) return false;
    text_.remove_prefix(static_cast<size_t>(stop - begin));
    return true;
  }
  // Non-blank characters up to the next blank.
  std::string_view word() {
    // An empty result means that the line held nothing more but blanks.
    skipSpace();
    size_t n = 0;
    while (n < text_.size() && !isSpace(text_[n])) ++n;
    std::string_view out = text_.substr(0, n);
    text_.remove_prefix(n);
    return out;
  }
  // Asked after a number or digits, this refuses "12ab", which would otherwise pass as 12.
  bool atBlankOrEnd() const { return text_.empty() || isSpace(text_.front()); }

 private:
  // Only a view: the line's text must outlive the cursor and the digits and words cut from it.
  std::string_view text_;
};

// All the digits must be used up, and an empty view fails.
bool hexWord(std::string_view digits, uint32_t& word) {
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), word, 16);
  return error == std::errc() && end == digits.data() + digits.size();
}

// An address column: family 4 one number of up to 8 digits, family 6 four groups of 8.
bool parseAddress(std::string_view digits, int32_t family, uint8_t* bytes) {
  // The caller's array needs room for 4 bytes in family 4 and for 16 otherwise.
  if (family == 4) {
    uint32_t word = 0;
    if (digits.size() > 8 || !hexWord(digits, word)) return false;
    // On a little-endian machine "0100007F" is stored as 7F 00 00 01, which is 127.0.0.1.
    storeHostOrderWord(word, bytes);
    return true;
  }
  if (digits.size() != 32) return false;
  // The groups keep their order and only the bytes inside each are turned: on a little-endian
  // machine the last group of ::1, "01000000", becomes 00 00 00 01.
  for (size_t group = 0; group < 4; ++group) {
    uint32_t word = 0;
    if (!hexWord(digits.substr(group * 8, 8), word)) return false;
    storeHostOrderWord(word, bytes + group * 4);
  }
  return true;
}

// "0100007F:1F90" gives port 8080; the port is a plain number and needs no byte swap. The address
// may already be written when the port fails, so a false result leaves it unusable.
bool parseEndPoint(LineCursor& cursor, int32_t family, uint8_t* address, int32_t& port) {
  cursor.skipSpace();
  std::string_view digits;
  uint32_t value = 0;
  if (!cursor.hexDigits(64, digits) || !parseAddress(digits, family, address) || !cursor.expect(':') ||
      !cursor.number(value, 16))
    return false;
  port = static_cast<int32_t>(value);
  return true;
}

// Splits a table's text into lines; a last line without its newline is a line too.
template <class OnLine>
void forEachLine(std::string_view text, OnLine onLine) {
  // The callback returns true to go on and false to end the walk.
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    // Without the npos case newline + 1 would be 0, nothing would be removed and the loop would
    // not end.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (!onLine(line)) return;
  }
}

void writeError(const char* message) { std::fprintf(stderr, "%s | ERROR | %s\n", logTimestamp(), message); }

}  // namespace

ListeningSocketRecord::ListeningSocketRecord(const ConnectionRecord& record)
    : localPort(record.localPort),
      state(record.state),
      owner(record.owner),
      ownerParent(record.ownerParent),
      uid(record.uid),
      inode(record.inode),
      interfaceName(record.interfaceName.substr(0, 15)),
      userName(record.userName.substr(0, 255)),
      protocol(record.protocol),
      family(record.family) {
  // An IPv4 address fills only the first bytes of localAddress, so readers must go by family.
  if (record.family == 6)
    localAddress = record.addresses.ipv6.local;
  else
    std::copy(record.addresses.ipv4.local.begin(), record.addresses.ipv4.local.end(), localAddress.begin());
}

// UDP with family 6 gives "udp6"; a protocol that is neither TCP nor UDP gives the raw table.
std::string procNetFileName(SocketProtocol protocol, int32_t family) {
  const char* name = protocol == kSocketTcp ? "tcp" : protocol == kSocketUdp ? "udp" : "raw";
  return std::string(name) + (family == 6 ? "6" : "");
}

std::string tcpStateName(int32_t state) {
  // The kernel's state number is the index, so the order must stay: 0A in a table is 10, "LISTEN".
  static const char* const kNames[] = {"UNDEFINED", "ESTABLISHED", "SYN_SENT",   "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",
                                       "TIME_WAIT", "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING"};
  if (state < 0 || state >= static_cast<int32_t>(std::size(kNames))) return "INVALID STATE";
  return kNames[state];
}

// The bytes must be in network order. Both sides of an interface lookup pass through here, so
// equal addresses have equal text.
std::string addressText(const uint8_t* address, int32_t family) {
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family == 6 ? AF_INET6 : AF_INET, address, text, sizeof text) == nullptr) return {};
  return text;
}

InterfaceAddresses InterfaceAddresses::fetch() {
  ifaddrs* list = nullptr;
  // On failure the list is empty, and lookups then name nothing but the wildcard addresses.
  if (getifaddrs(&list) != 0) return {};
  InterfaceAddresses addresses = fromList(list);
  freeifaddrs(list);
  return addresses;
}

// Names and addresses are copied, so the caller keeps the list and may free it afterwards. An
// interface with several addresses gets an entry for each.
InterfaceAddresses InterfaceAddresses::fromList(const ifaddrs* list) {
  std::vector<Entry> entries;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs reports an interface without an address with a null ifa_addr.
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    Entry out;
    out.name = entry->ifa_name;
    if (entry->ifa_addr->sa_family == AF_INET) {
      out.family = 4;
      out.address = addressText(
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr), 4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      out.family = 6;
      out.address = addressText(
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr), 6);
    } else {
      continue;
    }
    entries.push_back(std::move(out));
  }
  return InterfaceAddresses(std::move(entries));
}

std::string InterfaceAddresses::nameOfAddress(const std::string& text, int32_t family) const {
  // A wildcard address belongs to no single interface, so it is answered before the list is
  // searched.
  if (text == "0.0.0.0" || text == "::") return "any";
  for (const Entry& entry : entries_)
    if (entry.family == family && !entry.name.empty() && entry.address == text) return entry.name;
  return {};
}

std::string InterfaceAddresses::nameOfIpv4(const uint8_t* address) const {
  return nameOfAddress(addressText(address, 4), 4);
}

std::string InterfaceAddresses::nameOfIpv6(const uint8_t* address) const {
  const std::string text = addressText(address, 6);
  if (text.empty()) {
    writeError("Error converting IPv6 address to string");
    return {};
  }
  return nameOfAddress(text, 6);
}

// The record's family must be set beforehand, as it picks the address arrays to fill. After a
// false result the record may be partly filled and should be dropped.
bool parseSocketLine(std::string_view line, ConnectionRecord& record) {
  LineCursor cursor(line);
  int32_t slot = 0;
  uint32_t state = 0;
  uint32_t timerActive = 0;
  auto* local = record.family == 6 ? record.addresses.ipv6.local.data() : record.addresses.ipv4.local.data();
  auto* remote = record.family == 6 ? record.addresses.ipv6.remote.data() : record.addresses.ipv4.remote.data();
  // The chain runs from left to right and each call moves the cursor, so its order is the kernel's
  // column order. Columns after the inode are ignored.
  if (!cursor.number(slot, 10) || !cursor.expect(':') ||
      !parseEndPoint(cursor, record.family, local, record.localPort) ||
      !parseEndPoint(cursor, record.family, remote, record.remotePort) || !cursor.number(state, 16) ||
      !cursor.number(record.txQueue, 16) || !cursor.expect(':') || !cursor.number(record.rxQueue, 16) ||
      !cursor.number(timerActive, 16) || !cursor.expect(':') || !cursor.number(record.timerExpires, 16) ||
      !cursor.number(record.retransmits, 16) || !cursor.number(record.uid, 10) || !cursor.number(record.timeout, 10) ||
      !cursor.number(record.inode, 10) || !cursor.atBlankOrEnd())
    return false;
  record.state = static_cast<int32_t>(state);
  record.timerActive = timerActive;
  return true;
}

std::vector<ConnectionRecord> parseSocketTable(std::string_view text, SocketProtocol protocol, int32_t family,
                                               const InterfaceAddresses& interfaces) {
  std::vector<ConnectionRecord> records;
  bool header = true;
  forEachLine(text, [&](std::string_view line) {
    if (header) {
      header = false;
      return true;
    }
    ConnectionRecord record;
    record.protocol = protocol;
    record.family = family;
    // A socket with inode 0, such as one in TIME_WAIT, has no open file behind it. Returning true
    // skips just this line.
    if (!parseSocketLine(line, record) || record.inode == 0) return true;
    record.interfaceName = family == 6 ? interfaces.nameOfIpv6(record.addresses.ipv6.local.data())
                                       : interfaces.nameOfIpv4(record.addresses.ipv4.local.data());
    records.push_back(std::move(record));
    return true;
  });
  return records;
}

// The buffer carries the device name from a device line to the group lines below it. Memberships
// are added to the caller's vector, and those read before a malformed line stay there although the
// result is false.
bool parseIgmpTable(std::string_view text, MulticastGroupRecord& buffer,
                    std::vector<MulticastGroupRecord>& memberships) {
  bool first = true;
  bool indexedDevices = false;
  bool bogus = false;
  forEachLine(text, [&](std::string_view line) {
    if (first) {
      first = false;
      indexedDevices = line.substr(0, 3) == "Idx";
      return true;
    }
    // Group lines start with a tab. An empty line is taken as a device line and so fails as bogus.
    if (line.empty() || line.front() != '\t') {
      // A device line: "index<tab>name", or, under a header of another form, the line's
      // first 10 characters as they stand.
      std::string name;
      if (indexedDevices) {
        LineCursor cursor(line);
        int32_t index = 0;
        // Sets the flag and returns false in one step, which ends the walk.
        if (!cursor.number(index, 10)) return !(bogus = true);
        const std::string_view word = cursor.word();
        if (word.empty()) return !(bogus = true);
        name.assign(word.substr(0, kIgmpDeviceNameLimit));
      } else {
        if (line.size() < kIgmpDeviceNameLimit) return !(bogus = true);
        name.assign(line.substr(0, kIgmpDeviceNameLimit));
      }
      buffer.interfaceName = name;
      return true;
    }
    LineCursor cursor(line);
    cursor.skipSpace();
    std::string_view digits;
    uint32_t group = 0;
    int32_t users = 0;
    if (!cursor.hexDigits(8, digits) || !hexWord(digits, group) || !cursor.atBlankOrEnd() || !cursor.number(users, 10))
      return !(bogus = true);
    // The buffer may still hold a longer IPv6 group, so the bytes beyond the first 4 are cleared.
    buffer.groupAddress.fill(0);
    // "010000E0" on a little-endian machine becomes 224.0.0.1.
    storeHostOrderWord(group, buffer.groupAddress.data());
    buffer.users = users;
    buffer.family = 4;
    memberships.push_back(buffer);
    return true;
  });
  if (bogus) writeError("WARNING, got bogus igmp line");
  return !bogus;
}

// Unlike in parseIgmpTable, a malformed line is passed over silently and the rest is still read.
void parseIgmp6Table(std::string_view text, MulticastGroupRecord& buffer,
                     std::vector<MulticastGroupRecord>& memberships) {
  // The kernel writes this table without a header, so its first line is a membership like
  // the others; a header, were there one, would not parse and so would add nothing.
  forEachLine(text, [&](std::string_view line) {
    LineCursor cursor(line);
    int32_t index = 0;
    int32_t users = 0;
    std::string_view digits;
    if (!cursor.number(index, 10)) return true;
    const std::string_view name = cursor.word();
    if (name.empty() || name.size() > kInterfaceNameLimit) return true;
    cursor.skipSpace();
    if (!cursor.hexDigits(64, digits) || digits.size() != 32 || !cursor.atBlankOrEnd() || !cursor.number(users, 10))
      return true;
    // Here the digits are in byte order already, so each pair is one byte and "ff02" starts with
    // FF, 02. They were checked as hex, so the conversion can't fail.
    for (size_t i = 0; i < 16; ++i) {
      uint8_t byte = 0;
      std::from_chars(digits.data() + 2 * i, digits.data() + 2 * i + 2, byte, 16);
      buffer.groupAddress[i] = byte;
    }
    buffer.interfaceName.assign(name);
    buffer.users = users;
    buffer.family = 6;
    memberships.push_back(buffer);
    return true;
  });
}

// When the table can't be read, gateway keeps the caller's value, so it should be set before the
// call.
void getDefaultGateway(int32_t& gateway) {
  std::string routes;
  if (readSystemFile("/proc/net/route", routes))
    parseDefaultGateway(std::string_view(routes), std::string_view(), gateway);
}

void getInterfaceGateway(int32_t& gateway, const std::string& interfaceName) {
  std::string routes;
  // An empty name is what getDefaultGateway passes on, so it is turned away here and does not get
  // the default's answer.
  if (!interfaceName.empty() && readSystemFile("/proc/net/route", routes))
    parseDefaultGateway(std::string_view(routes), std::string_view(interfaceName), gateway);
}
