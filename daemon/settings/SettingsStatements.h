#pragma once

// The SQL of the settings database: the statements that are prepared once at open, in the
// order in which they are prepared, and the scripts of the open. The texts are part of the file
// format's history and are kept byte for byte.
namespace SettingsSql {

enum Statement {
  kBegin,
  kEnd,

  kFwRuleInsert,
  kFwPacketRuleInsert,
  kFwRuleMaxOrder,
  kFwPacketRuleMaxOrder,
  kFwRuleUpdate,
  kFwPacketRuleUpdate,
  kFwRuleGet,
  kFwPacketRuleGet,
  kFwRuleDelete,
  kFwPacketRuleDelete,
  kFwRuleDeleteOfProfile,
  kFwPacketRuleDeleteOfProfile,
  kFwRuleDeleteAll,
  kFwPacketRuleDeleteAll,
  kFwRuleList,
  kFwPacketRuleList,
  kFwRuleListOfProfile,
  kFwPacketRuleListOfProfile,

  kUidAll,
  kUidCount,
  kUidInsert,
  kUidDeleteByUid,
  kUidDeleteAll,

  kQuarantineInsert,
  kQuarantineDelete,
  kQuarantineAll,
  kQuarantineById,
  kQuarantineByLocation,
  kQuarantineLastId,

  kConfigInsertInt,
  kConfigSelectInt,
  kConfigInsertText,
  kConfigSelectText,
  kConfigSelectAll,
  kConfigSelectByName,
  kConfigDeleteLocks,
  kConfigDeleteAll,

  kQuarantineBySha256,
  kQuarantineAfterLimited,
  kQuarantineAfter,

  kFwProfileInsert,
  kFwProfileInsertWithId,
  kFwProfileUpdate,
  kFwProfileDelete,
  kFwProfileDeleteAll,
  kFwProfileGet,
  kFwProfileList,
  kFwNetworkInsert,
  kFwNetworkUpdate,
  kFwNetworkDeleteOfProfile,
  kFwNetworkDelete,
  kFwNetworkDeleteAll,
  kFwNetworkListOfProfile,
  kFwNetworkFind,

  kScheduleDue,
  kScheduleByType,
  kScheduleUpdate,
  kScheduleById,
  kScheduleInsert,
  kScheduleAll,
  kScheduleDeleteAll,
  kScheduleDeleteOne,

  kScanHistoryInsert,
  kScanHistoryFinish,
  kScanHistoryClose,
  kScanHistoryCloseInState,
  kScanHistoryGet,
  kScanHistoryLatest,
  kScanHistoryByState,
  kScanThreatInsert,
  kScanThreatUpdate,
  kScanThreatSettle,
  kScanThreatDelete,
  kScanThreatCountUnsettled,
  kScanLogInsert,

  kConfigDeleteByName,

  kBaitSelect,
  kBaitDelete,
  kBaitInsert,

  kStatementCount
};

static_assert(kStatementCount == 81, "the settings database prepares 81 statements");

// Text of each statement, indexed by Statement.
extern const char* const kStatementTexts[kStatementCount];

// The twelve tables of the settings schema, each statement ended by ";", joined by one blank.
extern const char* const kSchemaScript;
// Address groups and the four later columns of both firewall rule tables.
extern const char* const kFirewallExtensionScript;
extern const char* const kQuarantineSha256Column;
// The digest of the quarantined file itself, beside its copy's; added to any file without it.
extern const char* const kCountQuarantineFileDigestColumn;
extern const char* const kQuarantineFileDigestColumn;
extern const char* const kVersionScript;
extern const char* const kBaitFileTableScript;
extern const char* const kJournalModeScript;
extern const char* const kVacuumScript;

// Statements of the open and of the rewrite of the values that are not kept prepared.
extern const char* const kCommit;
extern const char* const kRollback;
extern const char* const kIntegrityCheck;
extern const char* const kCountSchemaObjects;
extern const char* const kFindVersionTable;
extern const char* const kReadVersion;

}  // namespace SettingsSql
