// 5090: deletes the detected files a disinfection job names and answers whether every one went.
#include "management/RemoteCommands.h"

#include "foundation/JsonMembers.h"
#include "foundation/Log.h"
#include "foundation/TextEncoding.h"
#include "foundation/UserLines.h"

#include <cstdio>
#include <set>
#include <string>

namespace {

CleanJobItem cleanJobItemOf(const nlohmann::json& entry) {
  CleanJobItem item;
  // The action routine reads the loose path byte for byte and the archive paths as file names.
  // No scan stands behind these paths, so no identity: the files are reached without links.
  item.path = narrowToWide(stringMember(entry, "infectedPath"));
  item.depth = int32Member(entry, "depthInArchive");
  item.isMember = item.depth > 0;
  item.memberPath = pathToWide(stringMember(entry, "infectedPathInsideArchive"));
  item.archiveType = fromUtf8(stringMember(entry, "parentArchiveType"));
  item.archivePath = pathToWide(stringMember(entry, "parentArchivePath"));
  // The server's job decides how many files it names, not a user: each line about them is written.
  item.lineUser = kRootAsked;
  return item;
}

}  // namespace

int handleDisinfectionJobPacket(SSL* tls, ManagementPacketHeader header) {
  nlohmann::json job = nlohmann::json::object();
  if (!receiveJsonBody(tls, header.length, &job)) return 1;
  const std::int32_t jobId = int32Member(job, "jobId");
  const std::int32_t taskId = int32Member(job, "taskId");
  const bool leaveArchives = int32Member(job, "actionForZipFiles") == 1;
  std::int32_t result = 0;

  FinalActionServices services = remoteCommandHooks().finalActionServices ? remoteCommandHooks().finalActionServices()
                                                                          : defaultFinalActionServices();
  // Archives this job deleted whole: their later items are gone with them and count as done,
  // where acting on them would fail on the missing archive.
  std::set<std::string> deletedArchives;
  std::string lastDeleted;
  const auto deleteFile = services.deleteFile;
  services.deleteFile = [&](const std::string& path, const FileIdentity& identity) {
    const PathCheck deleted = deleteFile(path, identity);
    if (deleted == PathCheck::Reached) lastDeleted = path;
    return deleted;
  };

  const auto items = job.find("infectedFilesForDisinfection");
  if (items != job.end() && items->is_array()) {
    for (const nlohmann::json& entry : *items) {
      if (!entry.is_object()) continue;
      const CleanJobItem item = cleanJobItemOf(entry);
      if (item.isMember && leaveArchives) continue;
      const std::string archive = pathFromWide(item.archivePath);
      if (item.isMember && deletedArchives.count(archive) != 0) continue;
      lastDeleted.clear();
      if (applyAction(kActionDisinfect, item, -1, kActionTries, kActionPauseMs, services) ||
          applyAction(kActionDelete, item, -1, kActionTries, kActionPauseMs, services)) {
        if (item.isMember && lastDeleted == archive) deletedArchives.insert(archive);
        continue;
      }
      logLine("ERROR", "Both do actions failed! act1= %d, act2= %d (%s)\n", kActionDisinfect, kActionDelete,
              stringMember(entry, "infectedPath").c_str());
      result = 1;
    }
  }
  sendJsonPacket(tls, nlohmann::json{{"taskId", taskId}, {"jobId", jobId}, {"result", result}}, 5091);
  return 0;
}
