/*
 * Turns queued requests into uploads. The loop runs one turn after another; a turn takes the
 * oldest request, builds the form fields from the request, the agent state and the vendor file,
 * and tries the quarantined copy, the file itself or both. Each attempt opens its own descriptor
 * and hands it to uploadFileToServer; an attempt that cannot find or open its file ends quietly.
 */
#include "cloud_manager/UploadRequests.h"

#include "cloud/CloudClient.h"
#include "cloud_manager/CloudThreads.h"
#include "cloud_manager/HttpsTransport.h"
#include "cloud_manager/VendorFile.h"
#include "foundation/StringHelpers.h"
#include "foundation/JsonMembers.h"
#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/ServiceValues.h"
#include "foundation/SystemFacts.h"
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"
#include "service/QuarantineStore.h"
#include "service/ServiceCallbacks.h"
#include "settings/QuarantineEntry.h"
#include "settings/SettingsDatabase.h"

#include <cctype>
#include <memory>

namespace {

constexpr int64_t kFlagQuarantinedCopy = 1;
constexpr int64_t kFlagFile = 2;

nlohmann::json field(const char* name, std::string value) {
  return nlohmann::json{{"name", name}, {"value", std::move(value)}};
}

nlohmann::json uploadForm(const std::string& fileName, const nlohmann::json& extraFields) {
  return nlohmann::json{{"fieldName", "files"}, {"fileName", fileName}, {"extraFields", extraFields}};
}

// The copy is found by digest alone, so the request's path plays no part. The server is told the
// entry's original filename, while curname only locates the copy on disk; a row lacking either is
// passed over.
void uploadQuarantinedCopy(const std::string& sha256, const nlohmann::json& extraFields, bool toEdrServer) {
  SettingsDatabase* settings = SettingsDatabase::instance();
  QuarantineEntry entry;
  if (!settings->findQuarantineBySha256(&entry, sha256)) return;
  if (entry.sha256.empty() || entry.filename.empty() || entry.curname.empty()) return;
  if (!isQuarantineCopyName(entry.curname)) {
    debugTrace("CM:: quarantine row %d names no file of the quarantine folder", entry.id);
    return;
  }
  UniqueFd file(openUploadFile(quarantineCopyPath(entry.curname)));
  if (file.get() < 0) return;
  uploadFileToServer(settings, kUploadPath, uploadForm(toUtf8(entry.filename), extraFields), file.get(), true,
                     toEdrServer);
}

// An empty digest uploads whatever the path now holds. Otherwise digest and size are taken from
// the same descriptor that is uploaded, so replacing the path in between cannot swap the content.
// The digest must already be in lower case, as uploadRequestedFile makes it. The name sent is the
// last component: "/srv/a/b.txt" gives "b.txt", and a path without a slash gives an empty name.
void uploadFileItself(const std::string& path, const std::string& sha256, int64_t expectedSize,
                      const nlohmann::json& extraFields, bool toEdrServer) {
  const size_t slash = path.rfind('/');
  const std::string fileName = slash == std::string::npos ? std::string{} : path.substr(slash + 1);
  UniqueFd file(openUploadFile(pathToWide(path)));
  if (file.get() < 0) return;
  if (!sha256.empty() && sha256DescriptorHex(file.get()) != sha256) {
    // A changed file still goes when it has the size the server expects.
    if (expectedSize == 0 || expectedSize != getFileSizeFd(file.get())) return;
  }
  uploadFileToServer(SettingsDatabase::instance(), kUploadPath, uploadForm(fileName, extraFields), file.get(), false,
                     toEdrServer);
}

}  // namespace

bool isQuarantineCopyName(const std::wstring& name) {
  return !name.empty() && name != L"." && name != L".." && name.find(L'/') == std::wstring::npos;
}

// The two texts are joined without a separator, so the folder text has to end in a slash.
std::wstring quarantineCopyPath(const std::wstring& curname) { return quarantineFolderOf(dataDirectory) + curname; }

nlohmann::json buildUploadExtraFields(const UploadRequest& request) {
  // Without a cloud client the state is an empty object, so "ID" and "IP" are sent as empty texts.
  CloudClient* client = processCloudClient();
  const nlohmann::json agentState = client != nullptr ? client->getAgentStateJson() : nlohmann::json::object();
  const std::optional<VendorFile> vendor = readVendorFile();
  nlohmann::json fields = nlohmann::json::array();
  fields.push_back(field("TaskID", stringMember(request, "TaskID")));
  fields.push_back(field("UploadToken", vendor ? vendor->uploadToken : std::string{}));
  fields.push_back(field("ID", stringMember(agentState, "ID")));
  fields.push_back(field("IP", stringMember(agentState, "IP")));
  return fields;
}

void uploadRequestedFile(const UploadRequest& request, const nlohmann::json& extraFields, bool toEdrServer) {
  const int64_t flags = int64Member(request, "Flags");
  // Digests are kept in lower case: a request in capitals names the same file and copy.
  const std::string sha256 = toLower(stringMember(request, "SHA256"));
  const std::string path = stringMember(request, "Path");
  // A digest or a path is enough without its flag: Flags 0 with both present tries both uploads,
  // and a failure of the first does not stop the second.
  if ((flags & kFlagQuarantinedCopy) != 0 || !sha256.empty()) uploadQuarantinedCopy(sha256, extraFields, toEdrServer);
  if ((flags & kFlagFile) != 0 || !path.empty())
    uploadFileItself(path, sha256, int64Member(request, "Size"), extraFields, toEdrServer);
}

std::vector<std::wstring> quarantinePathsOf(const std::wstring& path) {
  std::vector<std::wstring> paths;
  for (const QuarantineEntry& entry : SettingsDatabase::instance()->findQuarantineByLocation(path))
    if (isQuarantineCopyName(entry.curname)) paths.push_back(quarantineCopyPath(entry.curname));
  return paths;
}

bool uploadQueueTurn() {
  // Tested before the queue is touched, so requests stay queued while reporting is off.
  if (!isTelvoEnabled()) return false;
  std::optional<UploadRequest> request = UploadQueue::instance().takeFront();
  if (!request) return false;
  const auto target = request->is_object() ? request->find("forEDR") : request->end();
  // The type is checked before get, which would throw on a value that is not a boolean; such a
  // request goes to the vendor's service.
  const bool toEdrServer = target != request->end() && target->is_boolean() && target->get<bool>();
  uploadRequestedFile(*request, buildUploadExtraFields(*request), toEdrServer);
  return true;
}

void uploadQueueLoop() {
  // After a request the next turn follows at once, so a backlog drains without pauses; the run
  // flag is looked at between requests.
  while (cloudThreadShouldRun(kUploadLoop))
    if (!uploadQueueTurn()) cloudSleep(1);
}

void installUploadQueueThread() { setCloudThreadBody(kUploadLoop, &uploadQueueLoop); }
