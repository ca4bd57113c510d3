#include "service/QueueShares.h"

#include <algorithm>

#include "foundation/UserLines.h"
#include "monitors/ProcessRecord.h"
#include "scanner/core/FileScanResult.h"

bool QueueShares::fits(int32_t user, size_t bytes) const {
  auto found = shares_.find(user);
  return fitsIn(found == shares_.end() ? Share() : found->second, bytes);
}

bool QueueShares::fitsIn(const Share& share, size_t bytes) const {
  const size_t userItems = share.items;
  const size_t userBytes = share.bytes;
  // An item alone larger than a share still goes into an empty one: a bound on bytes must not
  // refuse every detection of a file with a long name.
  return userItems < bounds_.userItems && items_ < bounds_.allItems &&
         (userItems == 0 || userBytes + bytes <= bounds_.userBytes) &&
         (items_ == 0 || bytes_ + bytes <= bounds_.allBytes);
}

bool QueueShares::admit(int32_t user, size_t bytes) {
  auto found = shares_.find(user);
  if (found == shares_.end()) found = shares_.emplace(user, Share()).first;
  Share& share = found->second;
  if (!fitsIn(share, bytes)) {
    ++share.refused;
    ++refused_;
    if (share.items == 0 && shares_.size() > kFollowedUsers) shares_.erase(found);
    return false;
  }
  ++share.items;
  share.bytes += bytes;
  ++items_;
  bytes_ += bytes;
  return true;
}

void QueueShares::release(int32_t user, size_t bytes) {
  auto found = shares_.find(user);
  if (found == shares_.end()) return;
  Share& share = found->second;
  if (share.items > 0) {
    --share.items;
    --items_;
  }
  share.bytes -= std::min(share.bytes, bytes);
  bytes_ -= std::min(bytes_, bytes);
  // A user with nothing queued is kept only for the count of their refusals, and only while few
  // are followed.
  if (share.items == 0 && (share.refused == 0 || shares_.size() > kFollowedUsers)) shares_.erase(found);
}

size_t QueueShares::items(int32_t user) const {
  auto found = shares_.find(user);
  return found == shares_.end() ? 0 : found->second.items;
}

size_t QueueShares::bytes(int32_t user) const {
  auto found = shares_.find(user);
  return found == shares_.end() ? 0 : found->second.bytes;
}

uint64_t QueueShares::refused(int32_t user) const {
  auto found = shares_.find(user);
  return found == shares_.end() ? 0 : found->second.refused;
}

size_t heldBytes(const FileScanResult& result) {
  // Nodes of a set: the value and about four words of the tree's own.
  constexpr size_t kNode = 4 * sizeof(void*);
  size_t bytes = result.detections.records().capacity() * sizeof(DetectionRecord);
  for (const DetectionRecord& record : result.detections)
    bytes += record.mitreTriples.capacity() * sizeof(TechniqueTriple);
  for (const std::string& tag : result.typeTags) bytes += kNode + sizeof(std::string) + heldBytes(tag);
  bytes += result.signatureIds.size() * (kNode + sizeof(int32_t));
  bytes += heldBytes(result.notWhole) + heldBytes(result.identifierText);
  for (const std::wstring& text : result.versionTexts) bytes += heldBytes(text);
  for (const std::wstring& text : result.signerTexts) bytes += heldBytes(text);
  return bytes;
}

std::string queueUserText(int32_t user) {
  if (user >= 0) return "uid " + std::to_string(user);
  return user == kRootAsked ? "root's scans" : "an unknown user";
}
