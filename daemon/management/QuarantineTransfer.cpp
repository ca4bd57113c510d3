/*
 * Answers the server's request for quarantine entries, taking the entries from the settings
 * database and the copies from the quarantine folder. The handler settles each entry's size first,
 * because that one number goes into the record and then sets how many bytes of the copy follow.
 * Nothing else marks where an entry ends, so the two must agree.
 */
#include "management/QuarantineTransfer.h"

#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "transfer/ExactTransfer.h"
#include "service/QuarantineStore.h"
#include "settings/QuarantineEntry.h"
#include "settings/SettingsDatabase.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::int32_t kPiece = 65536;

template <std::size_t N>
void copyUnits(std::uint16_t (&field)[N], const std::wstring& text) {
  // Stops one short of the field and writes no terminator, so the caller must have zeroed the
  // field: a 300-unit name in filename[256] keeps 255 units.
  const std::size_t count = std::min(text.size(), N - 1);
  for (std::size_t n = 0; n < count; ++n)
    field[n] = static_cast<std::uint16_t>(text[n] & 0xFFFF);  // wide texts hold UTF-16 units
}

// Sends exactly `filesize` bytes of the open copy: a copy that ends early is made up with
// zeros and a longer one is cut, so the next record starts where the server expects it.
void sendStoredCopy(SSL* tls, int fd, std::int32_t filesize) {
  std::unique_ptr<char[]> piece(new char[kPiece]);
  // Holds across pieces, so nothing is read after an end or error. With filesize 100000 and a
  // 70000-byte copy, the second piece is 4464 bytes read and 30000 zeros.
  bool atEnd = false;
  for (std::int32_t left = filesize; left > 0;) {
    const std::int32_t wanted = std::min(left, kPiece);
    std::int32_t got = 0;
    while (!atEnd && got < wanted) {
      const ssize_t read = ::read(fd, piece.get() + got, static_cast<std::size_t>(wanted - got));
      if (read <= 0)
        atEnd = true;
      else
        got += static_cast<std::int32_t>(read);
    }
    // The buffer is reused, so an unfilled tail would otherwise send stale bytes.
    std::memset(piece.get() + got, 0, static_cast<std::size_t>(wanted - got));
    sslSendExactly(tls, piece.get(), wanted);
    left -= wanted;
  }
}

}  // namespace

QuarantineWireRecord makeQuarantineWireRecord(const QuarantineEntry& entry, std::int32_t filesize) {
  QuarantineWireRecord record;
  // Supplies the text terminators and keeps leftover stack bytes off the wire.
  std::memset(&record, 0, sizeof record);
  record.id = entry.id;
  record.filesize = filesize;
  record.quarantineDate = entry.quarantineDate;
  copyUnits(record.filename, entry.filename);
  copyUnits(record.originalLocation, entry.originalLocation);
  const std::size_t count = std::min(entry.malwareName.size(), sizeof record.malwareName - 1);
  for (std::size_t n = 0; n < count; ++n)
    record.malwareName[n] = static_cast<std::uint8_t>(entry.malwareName[n] & 0xFF);
  return record;
}

int handleQuarantineListPacket(SSL* tls, ManagementPacketHeader) {
  std::int32_t request[2];
  if (sslReceiveExactly(tls, request, sizeof request, kBodyIdleSeconds) != sizeof request) return 1;
  const std::vector<QuarantineEntry> entries =
      SettingsDatabase::instance()->listQuarantineAfter(request[0], request[1]);
  // The count goes out before any copy is opened, so every entry must still send a record.
  sendPacketHeader(tls, 5019, static_cast<std::int32_t>(entries.size()));
  const std::wstring folder = quarantineFolderOf(dataDirectory);
  for (const QuarantineEntry& entry : entries) {
    const std::string path = pathFromWide(folder + entry.curname);
    // With an empty name the path would be the folder itself, which opens read-only without error.
    const int fd = entry.curname.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A negative recorded size announces nothing, like a missing copy.
    const std::int32_t filesize = fd < 0 ? 0 : std::max(entry.filesize, 0);
    const QuarantineWireRecord record = makeQuarantineWireRecord(entry, filesize);
    sslSendExactly(tls, &record, sizeof record);
    if (fd >= 0) {
      sendStoredCopy(tls, fd, filesize);
      ::close(fd);
    }
  }
  return 0;
}
