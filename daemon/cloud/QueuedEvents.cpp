// The event-queue thread's work: one queued event becomes the rows of the cloud data store,
// and every file it names becomes an inventory row of its own.
#include <openssl/evp.h>

#include <initializer_list>
#include <set>

#include "cloud/CloudClient.h"
#include "cloud/FileFacts.h"
#include "foundation/Portability.h"
#include "foundation/StringHelpers.h"
#include "foundation/SystemFacts.h"
#include "foundation/TextEncoding.h"

namespace {

using nlohmann::json;
using Path = std::initializer_list<const char*>;

// Codes for the header that recordSeenFile builds itself; events from the queue already carry
// theirs as names.
constexpr EventCategory kCategoryRepository = 1;
constexpr EventObjectType kTypeFile = 2;
constexpr EventTrigger kTriggerScan = 21;
constexpr EventEngine kEngineScanner = 1;

// Follows the names one object at a time and gives null as soon as one is missing or its parent is
// no object; arrays are not entered. The pointer leads into root, so it is good only while that
// part of root is left unchanged.
const json* memberAt(const json& root, Path path) {
  const json* node = &root;
  for (const char* name : path) {
    if (!node->is_object()) return nullptr;
    const auto found = node->find(name);
    if (found == node->end()) return nullptr;
    node = &*found;
  }
  return node;
}

// Missing, not a text and empty all look the same to the caller. The type is checked first because
// get would throw on another one.
std::string textAt(const json& root, Path path) {
  const json* node = memberAt(root, path);
  return node != nullptr && node->is_string() ? node->get<std::string>() : std::string();
}

// Only a JSON true counts; the text "true" or the number 1 gives false.
bool flagAt(const json& root, Path path) {
  const json* node = memberAt(root, path);
  return node != nullptr && node->is_boolean() && node->get<bool>();
}

// A size written as a fraction, even 12.0, counts as unknown and gives 0.
int64_t sizeOf(const json& file) {
  const json* size = memberAt(file, {"Size"});
  if (size == nullptr || !size->is_number_integer()) return 0;
  return size->get<int64_t>();
}

// Differs on each call, so a row under such a key is not taken for a duplicate of an earlier one.
json guidKey() { return json{{"GUID", newUuidString()}}; }

// The one place that shapes the entries of seenFiles: the lookup in recordSeenFile and the insert
// in processQueuedEvent must both use it or they would not match. Upper and lower case count as
// equal.
std::wstring seenFileKey(const std::wstring& path, const std::string& sha1, const std::string& sha256) {
  return toLowerWide(path + L"|" + fromUtf8(sha1) + L"|" + fromUtf8(sha256));
}

// Ranks "Stage" rules against each other. An unknown severity gets 0, which never beats the
// starting rank, so such a rule is not chosen.
int severityRank(const std::string& severity) {
  if (severity == "Warning") return 1;
  if (severity == "Medium") return 2;
  if (severity == "High") return 3;
  if (severity == "Critical") return 4;
  return 0;
}

bool hasTypedAction(const json& rule) {
  const json* actions = memberAt(rule, {"Actions"});
  if (actions == nullptr || !actions->is_array()) return false;
  for (const json& action : *actions)
    if (!textAt(action, {"Type"}).empty()) return true;
  return false;
}

// The object at the path, made (with the objects above it) when missing; null when something
// on the way is there but is no object, which the event then keeps as it is.
json* objectAt(json& root, Path path) {
  // A null return leaves the event unchanged: only members that were already there can stop the
  // walk, and below the first one made here everything is new.
  json* node = &root;
  for (const char* name : path) {
    if (node->is_null()) *node = json::object();
    if (!node->is_object()) return nullptr;
    node = &(*node)[name];
  }
  if (node->is_null()) *node = json::object();
  return node->is_object() ? node : nullptr;
}

// Digest over the texts added, in the order they are added. A failure of the library leaves a null
// context, which turns add into a no-op and upperHex into the empty text, so callers check only
// the final result.
class Sha512 {
 public:
  Sha512() : context_(EVP_MD_CTX_new()) {
    if (context_ != nullptr && EVP_DigestInit_ex(context_, EVP_sha512(), nullptr) != 1) {
      EVP_MD_CTX_free(context_);
      context_ = nullptr;
    }
  }
  ~Sha512() { EVP_MD_CTX_free(context_); }
  Sha512(const Sha512&) = delete;
  Sha512& operator=(const Sha512&) = delete;

  void add(const std::string& text) {
    if (context_ != nullptr && !text.empty()) (void)EVP_DigestUpdate(context_, text.data(), text.size());
  }
  // A member that is missing or no text adds nothing.
  void addMember(const json& root, Path path) { add(textAt(root, path)); }
  // 128 upper-case digits; empty when the digest library failed.
  std::string upperHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finishing ends the digest, so upperHex is meant to be called once, after the last add.
    // SHA-512 gives 64 bytes, hence 128 digits.
    if (context_ == nullptr || EVP_DigestFinal_ex(context_, digest, &length) != 1) return {};
    return toHexString(digest, static_cast<int>(length));
  }

 private:
  EVP_MD_CTX* context_;
};

}  // namespace

FileDetails CloudClient::fileDetailsFor(const std::wstring& path) {
  // No path means nothing to read, so the record stays at its defaults.
  if (path.empty()) return FileDetails();
  return fileDetailsOfPath(path);
}

// Takes eventLock itself, so the caller must not hold it: a std::mutex cannot be locked twice by
// one thread.
void CloudClient::rememberSeenFile(const std::wstring& key) {
  std::lock_guard<std::mutex> guard(eventLock);
  // Forgetting costs no more than a refused duplicate insert; never forgetting costs memory
  // for every file the machine ever reported.
  if (seenFiles.size() >= limits.maxSeenFiles) seenFiles.clear();
  // Inserted after the clearing, so the newest key is always kept: with a limit of 3 and three
  // keys held, a fourth leaves only itself.
  seenFiles.insert(key);
}

size_t CloudClient::seenFileCount() {
  std::lock_guard<std::mutex> guard(eventLock);
  return seenFiles.size();
}

// Gives 1 when the file is already known or its row was stored, and 0 for an empty path, a file no
// longer on disk or a row the store refused. It only reads seenFiles; keys are added where
// processQueuedEvent handles a "Repository" event.
int64_t CloudClient::recordSeenFile(const std::wstring& path, const std::wstring& quarantinePath,
                                    const nlohmann::json& file) {
  const std::string sha1 = textAt(file, {"Hash", "SHA1"});
  const std::string sha256 = textAt(file, {"Hash", "SHA256"});
  if (path.empty()) return 0;
  {
    // Held for the lookup only, not across the disk and the store. Two threads may therefore both
    // get past it with the same file, and the store's refusal of duplicates settles that.
    std::lock_guard<std::mutex> guard(eventLock);
    if (seenFiles.count(seenFileKey(path, sha1, sha256)) != 0) return 1;
  }
  if (!accessPathWide(path, 0)) return 0;

  EventHeader header;
  header.Time = currentTime(kTimeMilliseconds);
  header.Category = kCategoryRepository;
  header.Type = kTypeFile;
  header.Trigger = kTriggerScan;
  header.Engine = kEngineScanner;
  // The callback is optional; without it the user name keeps its default.
  if (callbacks.getCurrentUserName) header.UserName = callbacks.getCurrentUserName();
  header.Detected = false;

  // Goes to the client's file records, apart from the inventory row below, and is queued before it
  // is known whether the store accepts that row.
  FileDetails record;
  record.path = path;
  record.size = sizeOf(file);
  record.hashes.sha256 = sha256;
  record.fileIdentity = textAt(file, {"FileID"});
  record.quarantinePath = quarantinePath;
  enqueueFileRecord(record, 2);

  json event = serializeEventHeader(header);
  event["From"] = json::object();
  event["To"] = json{{"File", file}};
  event["Detail"] = json::object();
  // Must hold the same three members as the key processQueuedEvent builds for a "Repository" file,
  // so that both ways of reporting one file meet as duplicates. The path keeps its case here.
  const json key{{"SHA1", sha1}, {"SHA256", sha256}, {"Path", toUtf8(path)}};
  const int32_t sentToEdr = isCategoryEnabled("File", "", "", false, "");
  return cloudStore->addCloudData("Repository", key, event, sentToEdr, 0) ? 1 : 0;
}

// Decides whether a repeated detection is a new row. A hash over what was detected and by which
// rules makes repeats collide in the store; a fresh GUID keeps every occurrence.
nlohmann::json CloudClient::buildEventKey(const nlohmann::json& event, const nlohmann::json& rules,
                                          const std::string& destinationTag) {
  // A set, so neither the order of the rules nor a repeated name changes the key: B, A, B is
  // hashed as A, B.
  std::set<std::string> names;
  if (rules.is_array()) {
    for (const json& rule : rules) {
      const std::string status = textAt(rule, {"Status"});
      // One such rule is enough to give the whole event its own row, whatever the other rules say.
      if (status.empty() || status == "Publish") return guidKey();
      const json* name = memberAt(rule, {"Name"});
      if (name != nullptr && name->is_string()) names.insert(name->get<std::string>());
    }
  }
  const std::string engine = textAt(event, {"Engine"});
  if (textAt(event, {"Category"}) == "Event" && (engine == "AMSI" || engine == "ETW" || engine == "ATD"))
    return guidKey();

  Sha512 digest;
  const std::string type = textAt(event, {"Type"});
  if (type == "File" || type == "Process") {
    // A target process goes before a target file, and its executable then stands for the event.
    // With neither there is nothing to hash.
    const json* file = nullptr;
    if (memberAt(event, {"To", "Process"}) != nullptr)
      file = memberAt(event, {"To", "Process", "File"});
    else if (memberAt(event, {"To", "File"}) != nullptr)
      file = memberAt(event, {"To", "File"});
    else
      return guidKey();
    if (file != nullptr) {
      digest.addMember(*file, {"Hash", "SHA1"});
      digest.addMember(*file, {"Hash", "SHA256"});
      digest.addMember(*file, {"Path"});
    }
  } else if (type == "Registry") {
    for (const char* name : {"Path", "Name", "Type", "Data"}) digest.addMember(event, {"To", "Registry", name});
  } else if (type == "WMI") {
    for (const char* name : {"Path", "InstanceName"}) digest.addMember(event, {"To", "WMI", name});
  } else if (type == "Network") {
    const json* connection = nullptr;
    // The first part present wins: a packet before a connection, and "From" before "To".
    for (const Path& path :
         {Path{"From", "Packet"}, Path{"From", "Connection"}, Path{"To", "Packet"}, Path{"To", "Connection"}}) {
      connection = memberAt(event, path);
      if (connection != nullptr) break;
    }
    if (connection == nullptr) return guidKey();
    digest.addMember(*connection, {"IPProtocol"});
    digest.addMember(*connection, {"AppProtocol"});
    for (const char* end : {"Src", "Dst"})
      for (const char* name : {"IP", "Port", "Domain", "HostName"}) digest.addMember(*connection, {end, name});
  } else {
    return guidKey();
  }
  for (const std::string& name : names) digest.add(name);
  // The EDR server's row of a detection must not share the vendor row's key, or the store
  // refuses it as a duplicate and the EDR server never hears of the detection.
  digest.add(destinationTag);
  const std::string hex = digest.upperHex();
  // An empty hash used as a key would make unrelated detections duplicates of each other, so a
  // failed digest falls back to a unique key.
  if (hex.empty()) return guidKey();
  return json{{"MalwareHash", hex}};
}

void CloudClient::completeAndRecordFile(nlohmann::json& event, Path path) {
  // Creates the file object when the event has none, so even an event without one goes out with a
  // file part.
  json* file = objectAt(event, path);
  if (file == nullptr) return;
  // Without a SHA-256 the object is replaced, not merged: only its path is kept, and everything
  // else is read from the disk now. With no path either, it becomes a "FileNotFound" entry.
  if (textAt(*file, {"Hash", "SHA256"}).size() < 2)
    *file = serializeFileInfo(fileDetailsFor(fromUtf8(textAt(*file, {"Path"}))));
  const json copy = *file;
  recordSeenFile(fromUtf8(textAt(copy, {"Path"})), std::wstring(), copy);
}

void CloudClient::storeQueuedEvents(const std::vector<std::string>& texts) {
  if (texts.empty()) return;
  // Without the transaction every row commits on its own: slower, nothing lost.
  const bool inTransaction = cloudStore->executeOnce("BEGIN;");
  for (const std::string& text : texts) storeQueuedEvent(text);
  // A failed commit must not leave the transaction open for the next batch. The rollback gives up
  // the rows of this whole batch.
  if (inTransaction && !cloudStore->executeOnce("COMMIT;")) cloudStore->executeOnce("ROLLBACK;");
}

void CloudClient::storeQueuedEvent(const std::string& text) {
  // Queued texts are the publishers' own serialisation; one that does not parse back is
  // dropped rather than stored half.
  json event = json::parse(text, nullptr, false);
  // The last argument of parse turns exceptions off, so broken text arrives here as a discarded
  // value and the rest of the batch goes on.
  if (!event.is_discarded()) processQueuedEvent(event);
}

// Records the files an event names, then stores it: one row when nothing was detected, otherwise
// up to two, one for the vendor and one for the EDR server, each with its own rules. The event is
// changed on the way. Gives 1 when the last row tried was stored and 0 when it was refused or
// there was none.
int64_t CloudClient::processQueuedEvent(nlohmann::json& event) {
  if (!event.is_object()) return 0;
  const std::string category = textAt(event, {"Category"});
  if (category.empty()) return 0;
  const bool detected = flagAt(event, {"Detected"});
  const std::string type = textAt(event, {"Type"});
  const std::string trigger = textAt(event, {"Trigger"});
  const std::string engine = textAt(event, {"Engine"});
  const bool repository = category == "Repository";

  // A later rule that quarantined the file names the quarantine path that counts.
  std::wstring quarantinePath;
  if (detected && !repository) {
    const json* rules = memberAt(event, {"Detail", "Detection", "Rules"});
    if (rules != nullptr && rules->is_array()) {
      for (const json& rule : *rules) {
        const json* actions = memberAt(rule, {"Actions"});
        if (actions == nullptr || !actions->is_array()) continue;
        // The break leaves only this inner loop, so the first path within a rule counts, but a
        // later rule replaces it: actions A, B and then a rule with C give C.
        for (const json& action : *actions) {
          const std::string path = textAt(action, {"QuarantinePath"});
          if (path.empty()) continue;
          quarantinePath = fromUtf8(path);
          break;
        }
      }
    }
  }

  const bool processCreate = type == "Process" && trigger == "Create";
  const bool moduleLoad = type == "Module" && trigger == "Load";
  // Process creations and module loads wait until their files are completed further down, since
  // their hashes may still be missing. A "Repository" event is itself the row of its file.
  if (!processCreate && !moduleLoad && !repository) {
    for (const char* side : {"From", "To"}) {
      for (const Path& path : {Path{side, "File"}, Path{side, "Process", "File"}}) {
        const json* file = memberAt(event, path);
        if (file == nullptr || !file->is_object()) continue;
        const std::string filePath = textAt(*file, {"Path"});
        if (!filePath.empty()) recordSeenFile(fromUtf8(filePath), quarantinePath, *file);
      }
    }
  }

  const std::string detectionType = detected ? textAt(event, {"Detail", "Detection", "Type"}) : "";
  // Stored with the row, and also a switch: for a detection, any answer but 0 keeps rules from
  // being gathered for the EDR server.
  const int32_t edrAnswer = isCategoryEnabled(type, engine, trigger, detected, detectionType);

  if (!detected) {
    int vendorFlag = 0;
    // Must come before the row is stored, as the completed file parts are written into the event
    // itself.
    if (processCreate) {
      completeAndRecordFile(event, {"From", "Process", "File"});
      completeAndRecordFile(event, {"To", "Process", "File"});
    } else if (moduleLoad) {
      completeAndRecordFile(event, {"From", "File"});
      completeAndRecordFile(event, {"To", "Process", "File"});
    } else if (type == "QuorvexLog" &&
               (trigger == "ConfigChange" || trigger == "ChangeConfig" || trigger == "Report")) {
      // The log events name their trigger "ChangeConfig"; the other spelling is kept for
      // whatever producer writes it.
      vendorFlag = 1;
    }
    json key;
    if (repository && type == "File") {
      const std::string sha1 = textAt(event, {"To", "File", "Hash", "SHA1"});
      const std::string sha256 = textAt(event, {"To", "File", "Hash", "SHA256"});
      const std::string path = textAt(event, {"To", "File", "Path"});
      key = json{{"SHA1", sha1}, {"SHA256", sha256}, {"Path", path}};
      // Remembered whatever the store answers below: a refusal as duplicate means the row is there
      // already.
      rememberSeenFile(seenFileKey(fromUtf8(path), sha1, sha256));
    } else {
      key = guidKey();
    }
    return cloudStore->addCloudData(category, key, event, edrAnswer, vendorFlag) ? 1 : 0;
  }

  const json* given = memberAt(event, {"Detail", "Detection"});
  // A copy, because the "Detection" member of the event is overwritten further down while this one
  // is still being edited. Anything that is no object counts as an empty detection.
  json detection = given != nullptr && given->is_object() ? *given : json::object();
  const std::string destination = textAt(detection, {"Destination"});
  const bool toVendor = destination == "All" || destination == "Cloud";
  const bool toEdr = destination == "All" || destination == "EDR";
  const bool absolute = flagAt(detection, {"HasAbsoluteDetection"});

  // The vendor list may take every rule, while the EDR list ends up with one at most.
  json vendorRules = json::array();
  json edrRules = json::array();
  json firstOther;
  bool hasFirstOther = false;
  json best;
  int bestRank = 0;
  bool firstOtherPending = true;
  const json* rules = memberAt(detection, {"Rules"});
  if (rules != nullptr && rules->is_array()) {
    for (const json& rule : *rules) {
      const std::string status = textAt(rule, {"Status"});
      // Goes to the vendor whatever the destination says, and never to the EDR server.
      if (status == "VLStage") {
        vendorRules.push_back(rule);
        continue;
      }
      if (toVendor) vendorRules.push_back(rule);
      if (!toEdr || edrAnswer != 0) continue;
      if (status == "Stage") {
        // An absolute detection drops "Stage" rules from the EDR choice altogether.
        if (absolute) continue;
        const int rank = severityRank(textAt(rule, {"Severity"}));
        // Strictly greater, so the first of equals stays: Medium, High, High picks the second
        // rule.
        if (rank > bestRank) {
          best = rule;
          bestRank = rank;
        }
      } else if (edrRules.empty()) {
        // Only the first rule that is neither "VLStage" nor "Stage" is kept as a reserve; the
        // first one with a typed action is taken at once and ends the search. With A untyped and B
        // typed, B goes out; with A alone, A does.
        if (firstOtherPending) {
          firstOther = rule;
          hasFirstOther = true;
        }
        if (hasTypedAction(rule)) edrRules.push_back(rule);
        firstOtherPending = false;
      }
    }
  }
  // The order of preference: a rule with a typed action, then the first other rule, then the most
  // severe "Stage" rule.
  if (edrRules.empty() && toEdr) {
    if (hasFirstOther)
      edrRules.push_back(firstOther);
    else if (bestRank > 0)
      edrRules.push_back(best);
  }

  // These two only steer the choice made above and are not part of what is stored.
  detection.erase("HasAbsoluteDetection");
  detection.erase("Destination");
  json* detail = objectAt(event, {"Detail"});
  // "Detail" is there but is no object, so the detection has no place to go and no row is written;
  // files recorded earlier stay recorded.
  if (detail == nullptr) return 0;
  int64_t answer = 0;
  if (!vendorRules.empty()) {
    // The rules are set anew before each row, so neither receiver sees those chosen for the other.
    detection["Rules"] = vendorRules;
    (*detail)["Detection"] = detection;
    answer = cloudStore->addCloudData(category, buildEventKey(event, vendorRules), event, 1, 0) ? 1 : 0;
  }
  if (!edrRules.empty()) {
    detection["Rules"] = edrRules;
    (*detail)["Detection"] = detection;
    // The EDR rules were gathered only for an answer of 0, so that is the value this row carries,
    // while the vendor row is stored with 1. The result replaces that of the vendor row.
    answer = cloudStore->addCloudData(category, buildEventKey(event, edrRules, "EDR"), event, edrAnswer, 0) ? 1 : 0;
  }
  (*detail)["Detection"] = detection;
  return answer;
}
