// The uploads of the file senders: the files a "sendThese" list names, from the cloud file store's
// records or, for hashes not listed, from the paths the file hash cache knows.
#include "cloud/CloudClient.h"
#include "cloud_manager/FileSending.h"
#include "cloud_manager/UploadRequests.h"
#include "cloud_manager/HttpsTransport.h"
#include "cloud_manager/VendorFile.h"
#include "foundation/FileHelpers.h"
#include "foundation/JsonMembers.h"
#include "foundation/Log.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "scanner/caches/FileHashCache.h"
#include "settings/QuarantineEntry.h"
#include "settings/SettingsDatabase.h"

#include <sys/stat.h>
#include <unistd.h>

// Chooses the source by QuarantinePath: when it is set, only the quarantined copy is tried, with
// no fallback to filePath. A record with neither path gives kFileUploadNotSent and its descriptor
// stays untouched.
int32_t uploadFileRecord(CloudFileRecord& record, const nlohmann::json& extraFields, bool edr) {
  SettingsDatabase* settings = SettingsDatabase::instance();
  nlohmann::json form = {{"extraFields", extraFields}};
  if (!record.QuarantinePath.empty()) {
    QuarantineEntry entry;
    // QuarantinePath only picks this branch and fills the trace lines. The copy is found through
    // SHA256: curname names it on disk and filename is the name the server is told, so an entry
    // lacking either ends here before anything is opened.
    settings->findQuarantineBySha256(&entry, record.SHA256);
    if (entry.sha256.empty() || entry.filename.empty() || entry.curname.empty()) {
      debugTrace("[STCF] qnf: %s", toUtf8(record.QuarantinePath).c_str());
      return kFileUploadNotSent;
    }
    const bool openedHere = record.fd < 0;
    if (openedHere) {
      // Read only, no link followed, never created: the copy must be the one the
      // quarantine wrote, and a missing one must stay missing.
      record.fd = isQuarantineCopyName(entry.curname) ? openUploadFile(quarantineCopyPath(entry.curname)) : -1;
      if (record.fd < 0) {
        debugTrace("[STCF] qhnf: %s", toUtf8(record.QuarantinePath).c_str());
        return kFileUploadOpenFailed;
      }
    }
    form["fieldName"] = "files";
    form["fileName"] = toUtf8(entry.filename);
    // The true makes transferFileUpload read through readQuarantinedChunk, which runs
    // scrambleQuarantineBytes over each chunk; the plain file below passes false. The reply is not
    // looked at, so kFileUploadSent says that the upload was tried, not that the server took the
    // file.
    uploadFileToServer(settings, kUploadPath, form, record.fd, true, edr);
    if (openedHere) {
      ::close(record.fd);
      // The record outlives this call and the closed number may soon belong to another file; -1
      // makes a later call open the file anew.
      record.fd = -1;
    }
    return kFileUploadSent;
  }
  if (!record.filePath.empty()) {
    const bool openedHere = record.fd < 0;
    if (openedHere) {
      record.fd = openUploadFile(record.filePath);
      if (record.fd < 0) {
        debugTrace("[STCF] infh: id: %s", pathFromWide(record.filePath).c_str());
        return kFileUploadOpenFailed;
      }
    }
    form["fieldName"] = "files";
    form["fileName"] = pathFromWide(baseNameWide(record.filePath));
    uploadFileToServer(settings, kUploadPath, form, record.fd, false, edr);
    if (openedHere) {
      ::close(record.fd);
      record.fd = -1;
    }
    return kFileUploadNotSent;
  }
  return kFileUploadNotSent;
}

int uploadCachedPath(const std::string& sha256, const std::wstring& path, void* context) {
  auto* wanted = static_cast<CachedUploadContext*>(context);
  if (wanted == nullptr || wanted->state == nullptr || wanted->extraFields == nullptr) return 4;
  const int fd = openUploadFile(path);
  if (fd < 0) return 2;
  const int64_t size = getFileSizeFd(fd);
  if (size < 0) {
    ::close(fd);
    debugTrace("[STCF] size error id:%s", sha256.c_str());
    return 1;
  }
  // The server asked for a file of exactly this size, so a path holding one of another length is
  // passed over and the walk goes on.
  if (size != wanted->wantedSize) {
    ::close(fd);
    debugTrace("[STCF] esize error id:%s", sha256.c_str());
    return 3;
  }
  CloudFileRecord record;
  record.filePath = path;
  record.SHA256 = sha256;
  // Hands over the descriptor whose size was just checked, so the upload reads that same file even
  // if the path has been replaced meanwhile. uploadFileRecord leaves a descriptor it was given
  // open, hence the close here.
  record.fd = fd;
  const int32_t result = uploadFileRecord(record, *wanted->extraFields, wanted->edr);
  ::close(fd);
  switch (result) {
    case kFileUploadSent:
      wanted->state->sentFilesSize += size;
      return 0;
    case kFileUploadOpenFailed:
      debugTrace("[STCF] nf id:%s", sha256.c_str());
      return 6;
    case kFileUploadNotSent:
      debugTrace("[STCF] ns id:%s", sha256.c_str());
      return 5;
    default:
      return 3;
  }
}

bool sendRequestedFiles(FileSendState& state, nlohmann::json& sendThese, std::vector<CloudFileRecord>& records,
                        const std::map<std::string, size_t>& index, bool edr) {
  if (!sendThese.is_array()) return false;
  bool sent = false;
  int64_t total = 0;
  // The same for every file of the pass, and each build reads the vendor file.
  const nlohmann::json extraFields = buildUploadExtraFields(UploadRequest{});
  // Points into sendThese so that the second loop can set "status" in place; the array must not
  // grow or shrink before then.
  std::vector<nlohmann::json*> unlisted;
  for (nlohmann::json& element : sendThese) {
    if (!element.is_object()) continue;
    const auto listed = index.find(stringMember(element, "hash"));
    if (listed == index.end()) {
      unlisted.push_back(&element);
      continue;
    }
    CloudFileRecord& record = records[listed->second];
    const auto size = element.find("size");
    // An element whose size is missing or differs from the record's is not uploaded and gets no
    // "status".
    if (size == element.end() || !size->is_number_integer() || size->get<int64_t>() != record.Size) continue;
    const int32_t result = uploadFileRecord(record, extraFields, edr);
    element["status"] = result;
    bool& mark = edr ? record.SentToEDR : record.SentToVL;
    mark = result == kFileUploadSent;
    if (mark) {
      total += record.Size;
      sent = true;
    }
  }
  // Added once after the loop, so the budget does not cut the listed files off midway. With 100
  // bytes left, two files of 80 counted as sent both go, and checkBudget then stops the unlisted
  // ones.
  state.sentFilesSize += total;
  state.checkBudget();

  // Each hash the server asks for that this pass did not list costs a walk of the whole hash
  // cache: no more of them than a pass lists.
  if (unlisted.size() > static_cast<size_t>(kFileSendListLimit)) unlisted.resize(kFileSendListLimit);
  for (nlohmann::json* element : unlisted) {
    if (state.sendTheFiles != kFileSendOpen) break;
    const auto size = element->find("size");
    // A missing or non-integer size becomes 0, which only an empty file matches in
    // uploadCachedPath.
    CachedUploadContext context{&state, size != element->end() && size->is_number_integer() ? size->get<int64_t>() : 0,
                                edr, &extraFields};
    const int walk =
        FileHashCache::instance().forEachPathWithHash(stringMember(*element, "hash"), uploadCachedPath, &context);
    (*element)["status"] = walk == 0 ? 3 : walk == 2 ? 2 : 4;
    if (walk == 0) {
      sent = true;
      state.checkBudget();
    }
  }
  return sent;
}
