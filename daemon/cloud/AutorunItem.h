#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/FileDetails.h"

using RegistryValueType = int32_t;  // 0 "RegDWORD" .. 5 "RegExpandSZ"

struct RegistryValue {
  std::wstring path;
  std::wstring valueName;
  RegistryValueType type = 0;
  std::string data;
  int64_t size = 0;
};

// One crontab line as an autorun item carries it; a time field of "*" holds -1.
struct CrontabJob {
  std::string userName;
  int32_t minute = 0;
  int32_t hour = 0;
  int32_t dayOfMonth = 0;
  int32_t month = 0;
  int32_t dayOfWeek = 0;
  std::string commandLine;
  FileDetails file;  // the command's file
};

// One anacron job as an autorun item carries it.
struct AnacronJob {
  int32_t periodDays = 0;  // goes out as "DelayDays"
  int32_t delayMinutes = 0;
  std::string jobIdentifier;
  std::string commandLine;
  FileDetails file;  // the command's file
};

using AutorunItemKind = int32_t;  // 0 "File", 1 "Registry", 2 "Anacron", 3 "Crontab"
constexpr AutorunItemKind kAutorunFile = 0;
constexpr AutorunItemKind kAutorunRegistry = 1;
constexpr AutorunItemKind kAutorunAnacron = 2;
constexpr AutorunItemKind kAutorunCrontab = 3;
constexpr AutorunItemKind kAutorunNone = 4;

// The object of an "Autorun" event: only the part that the kind names is meaningful.
struct AutorunItem {
  AutorunItemKind kind = kAutorunNone;
  std::string identifier;
  std::string commandLine;
  RegistryValue registry;
  FileDetails file;
  AnacronJob anacron;
  CrontabJob crontab;
};

std::string registryValueTypeName(RegistryValueType value);
std::string autorunItemKindName(AutorunItemKind value);

nlohmann::json serializeRegistryValue(const RegistryValue& value);
nlohmann::json serializeCrontabJob(const CrontabJob& job);
// Serves every autorun item, not only cron jobs: "ID", "Type" and "CommandLine" always, then
// the part that the kind names.
nlohmann::json serializeCronJob(const AutorunItem& item);
