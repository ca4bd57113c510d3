#include "cloud/AutorunItem.h"

#include "cloud/NameTable.h"
#include "foundation/TextEncoding.h"

namespace {

const char* const kRegistryValueTypeNames[] = {"RegDWORD",  "RegQWORD",   "RegSZ",
                                               "RegBINARY", "RegMultiSZ", "RegExpandSZ"};
const char* const kAutorunItemKindNames[] = {"File", "Registry", "Anacron", "Crontab"};

nlohmann::json serializeAnacronJob(const AnacronJob& job) {
  nlohmann::json out = nlohmann::json::object();
  out["DelayDays"] = job.periodDays;
  out["DelayMinutes"] = job.delayMinutes;
  out["JobIdentifier"] = job.jobIdentifier;
  out["CommandLine"] = job.commandLine;
  out["File"] = serializeFileInfo(job.file);
  return out;
}

}  // namespace

std::string registryValueTypeName(RegistryValueType value) { return nameFromTable(kRegistryValueTypeNames, value); }

std::string autorunItemKindName(AutorunItemKind value) { return nameFromTable(kAutorunItemKindNames, value); }

nlohmann::json serializeRegistryValue(const RegistryValue& value) {
  nlohmann::json out = nlohmann::json::object();
  out["Path"] = toUtf8(value.path);
  out["Name"] = toUtf8(value.valueName);
  out["Type"] = registryValueTypeName(value.type);
  out["Data"] = value.data;
  out["Size"] = value.size;
  return out;
}

nlohmann::json serializeCrontabJob(const CrontabJob& job) {
  nlohmann::json out = nlohmann::json::object();
  out["UserName"] = job.userName;
  out["Minutes"] = job.minute;
  out["Hour"] = job.hour;
  out["DayOfMonth"] = job.dayOfMonth;
  out["Month"] = job.month;
  out["DayOfWeek"] = job.dayOfWeek;
  out["CommandLine"] = job.commandLine;
  out["File"] = serializeFileInfo(job.file);
  return out;
}

nlohmann::json serializeCronJob(const AutorunItem& item) {
  nlohmann::json out = nlohmann::json::object();
  out["ID"] = item.identifier;
  out["Type"] = autorunItemKindName(item.kind);
  out["CommandLine"] = item.commandLine;
  switch (item.kind) {
    case kAutorunFile:
      out["File"] = serializeFileInfo(item.file);
      break;
    case kAutorunRegistry:
      out["Registry"] = serializeRegistryValue(item.registry);
      break;
    case kAutorunAnacron:
      out["Anacron"] = serializeAnacronJob(item.anacron);
      break;
    case kAutorunCrontab:
      out["Crontab"] = serializeCrontabJob(item.crontab);
      break;
    default:
      break;
  }
  return out;
}
