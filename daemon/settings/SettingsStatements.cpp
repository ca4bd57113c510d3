/*
 * Holds the SQL of the settings database as plain text, in two kinds. The texts in the array are
 * prepared once per open, after the schema is complete, and then reused by index with fresh
 * bindings. The other constants serve the open itself: probes that find the schema version, and
 * scripts that create tables, add columns and record the version. Most scripts go through
 * execScript, which cuts at each semicolon, so a piece needs its closing semicolon and must not
 * hold one inside a literal. A new column therefore needs both a script that adds it and the
 * statements that use it.
 */
#include "settings/SettingsStatements.h"

namespace SettingsSql {
namespace {

// Readers depend on the position of each column: `id` is 0, `quarantineDate` 5, its local-time
// text 6, `fileSha256` 9. A column put in the middle shifts the ones after it in all the
// quarantine queries at once.
#define QUARANTINE_COLUMNS                                                                \
  "SELECT`id`, `filename`, `filesize`, `originalLocation`, `curname`, `quarantineDate`, " \
  "datetime(`quarantineDate`, 'unixepoch', 'localtime') AS 'quarantineDateString', "      \
  "`malwareName`, `sha256`, `fileSha256` FROM 'quarantine2'"

// `pauseSchedule` is read last, as column 11. The UPDATE also binds it last before the id, as
// parameter 11, but the INSERT takes it as parameter 8, ahead of `scheduleData`, so the two
// binding orders can't be shared.
#define SCHEDULE_COLUMNS                                                                      \
  "SELECT `id`, `name`, `scan_type`, `add_Date`, `startTime`, `everyTime`, `scanParameter`, " \
  "`scheduleType`, `scheduleData`, `nextRun`, `lastRun`, `pauseSchedule` FROM 'schedule_scan'"

// Naming the columns fixes their order whatever the table's own: `settings` is column 2 here but
// stands after `state` in the schema. The INSERT uses the same order without `id`, so parameter 3
// and column 3 are both `startDate`.
#define SCAN_HISTORY_COLUMNS                                                                  \
  "SELECT `id`, `type`, `settings`, `startDate`, `endDate`, `userName`, `userSID`, `state`, " \
  "`statistics` FROM 'scanHistory'"

// The table has no key, so SQLite accepts two rows with one name; uniqueness has to come from
// whoever writes the rows.
#define CONFIG_COLUMNS "SELECT `name`, `type`, `valueInt`, `valueText` FROM 'configs2'"

// The INSERT with an id binds in this order, `id` first; the one without starts at `profileName`,
// and the UPDATE takes the id last, as parameter 5.
#define FIREWALL_PROFILE_COLUMNS                                                           \
  "SELECT `id`, `profileName`, `profileDesc`, `outDefaultAction`, `inDefaultAction` FROM " \
  "'firewall_profile'"

// The look-up by address adds `profileId`<>0, so rows stored under profile 0 are left out of it.
#define FIREWALL_NETWORK_COLUMNS "SELECT `id`, `profileId`, `ip`, `subnetMask`, `defaultGW` FROM 'firewall_network'"

}  // namespace

// The position is the key: prepareStatements stores text i in slot i and statement() picks the
// slot by enum value, so an entry inserted or moved here must move in the enum too. One text that
// fails to prepare, say for a missing column, makes the whole open fail. LOWER is applied to the
// column only, so the path must be bound already lowered. In the digest query ?1 is one parameter
// used three times, bound once; its <>'' test keeps an empty digest from matching the empty
// `fileSha256` of older rows.
const char* const kStatementTexts[kStatementCount] = {
    // kBegin, kEnd
    "BEGIN TRANSACTION ;",
    "END TRANSACTION ;",

    // Firewall rules and packet rules.
    "INSERT INTO 'firewall_rules' ( 'order', 'remoteIp', 'remotePort', 'localPort', 'prot', "
    "'direction', 'decision', 'processPath', 'doLog', 'profileId', 'enable', 'IPType', "
    "'AddrGrpID', 'name' ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ;",
    "INSERT INTO 'firewall_packetRules' ( 'order', 'remoteIp', 'remotePort', 'localIp', "
    "'localPort', 'prot', 'direction', 'decision', 'profileId', 'enable', 'IPType', 'AddrGrpID', "
    "'name' ) VALUES (? , ? , ? , ? , ? , ? , ? , ? , ? , ? , ? , ? , ?) ;",
    "SELECT MAX(`order`) FROM 'firewall_rules' WHERE `profileId` =? ;",
    "SELECT MAX(`order`) FROM 'firewall_packetRules' WHERE `profileId` =? ;",
    "UPDATE 'firewall_rules' SET `order`=?, `remoteIp`=?, `remotePort`=?, `localPort`=?, "
    "`prot`=?, `decision`=?, `processPath`=?, `doLog`=?, `enable`=?, `IPType`=?, `AddrGrpID`=?, "
    "`name`=? WHERE `id`=?;",
    "UPDATE 'firewall_packetRules' SET `order`=?, `remoteIp`=?, `remotePort`=?, `localIp`=?, "
    "`localPort`=?, `prot`=?, `decision`=?, `enable`=?, `IPType`=?, `AddrGrpID`=?, `name`=? "
    "WHERE `id`=?;",
    "SELECT`profileId`, `order`, `remoteIp`, `remotePort`, `localPort`, `prot`, `direction`, "
    "`decision`, `processPath`, `doLog`, `enable`, `IPType`, `AddrGrpID`, `name` FROM "
    "'firewall_rules' WHERE `id`=?;",
    "SELECT`profileId`, `order`, `remoteIp`, `remotePort`, `localIp`, `localPort`, `prot`, "
    "`direction`, `decision`, `enable`, `IPType`, `AddrGrpID`, `name` FROM "
    "'firewall_packetRules' WHERE `id`=?;",
    "DELETE FROM 'firewall_rules' WHERE `id` =? ;",
    "DELETE FROM 'firewall_packetRules' WHERE `id` =? ;",
    "DELETE FROM 'firewall_rules' WHERE `profileId` =? ;",
    "DELETE FROM 'firewall_packetRules' WHERE `profileId` =? ;",
    "DELETE FROM 'firewall_rules' ;",
    "DELETE FROM 'firewall_packetRules' ;",
    "SELECT `id`, `profileId`, `order`, `remoteIp`, `remotePort`, `localPort`, `prot`, "
    "`direction`, `decision`, `processPath`, `doLog`, `enable`, `IPType`, `AddrGrpID`, `name` "
    "FROM 'firewall_rules' ORDER BY `profileId`, `order`;",
    "SELECT`id`, `profileId`, `order`, `remoteIp`, `remotePort`, `localIp`, `localPort`, `prot`, "
    "`direction`, `decision`, `enable`, `IPType`, `AddrGrpID`, `name` FROM "
    "'firewall_packetRules' ORDER BY `profileId`, `order` ;",
    "SELECT `id`, `order`, `remoteIp`, `remotePort`, `localPort`, `prot`, `direction`, "
    "`decision`, `processPath`, `doLog`, `enable`, `IPType`, `AddrGrpID`, `name` FROM "
    "'firewall_rules' WHERE `profileId`=? ORDER BY `order`;",
    "SELECT`id`, `order`, `remoteIp`, `remotePort`, `localIp`, `localPort`, `prot`, "
    "`direction`, `decision`, `enable`, `IPType`, `AddrGrpID`, `name` FROM "
    "'firewall_packetRules' WHERE `profileId`=? ORDER BY `order`;",

    // Uid paths.
    "SELECT * FROM 'uid_database' ;",
    "SELECT COUNT(*) FROM 'uid_database' ;",
    "INSERT INTO 'uid_database' ('uid', 'path') VALUES(? , ?) ;",
    "DELETE FROM 'uid_database' WHERE `uid` =? ;",
    "DELETE FROM 'uid_database' ;",

    // Quarantine index, first group.
    "INSERT INTO 'quarantine2' ('filename', 'filesize', 'originalLocation', 'curname', "
    "'quarantineDate', 'malwareName', 'sha256', 'fileSha256') VALUES(?, ?, ?, ?, "
    "strftime('%s', 'now'), ?, ?, ?) ;",
    "DELETE FROM 'quarantine2' WHERE `id` =? ;",
    QUARANTINE_COLUMNS " ORDER BY `quarantineDate` DESC;",
    QUARANTINE_COLUMNS " WHERE `id`=? ORDER BY `quarantineDate` DESC;",
    QUARANTINE_COLUMNS " WHERE LOWER(`originalLocation`)=? ORDER BY `quarantineDate` DESC;",
    "SELECT `id` FROM 'quarantine2' ORDER BY `id` DESC LIMIT 1 ;",

    // Settings values.
    "INSERT INTO 'configs2' ('name', 'type', 'valueInt', 'valueText') VALUES(?, 1, ?, '') ;",
    CONFIG_COLUMNS " WHERE `name` =? AND `type` = 1 ;",
    "INSERT INTO 'configs2' ('name', 'type', 'valueInt', 'valueText') VALUES(?, 2, 0, ?) ;",
    CONFIG_COLUMNS " WHERE `name` =? AND `type` = 2 ;",
    CONFIG_COLUMNS " ;",
    CONFIG_COLUMNS " WHERE `name` =? ;",
    "DELETE FROM 'configs2' WHERE `name` LIKE '%__Lock' ;",
    "DELETE FROM 'configs2' ;",

    // Quarantine index, second group.
    // The servers name a file by its own digest, older rows know only their copy's.
    QUARANTINE_COLUMNS " WHERE `sha256`=?1 OR (`fileSha256`=?1 AND ?1<>'');",
    QUARANTINE_COLUMNS " WHERE `id`>? ORDER BY `id` ASC LIMIT ?;",
    QUARANTINE_COLUMNS " WHERE `id`>? ORDER BY `id` ASC;",

    // Firewall profiles and networks.
    "INSERT INTO 'firewall_profile' (`profileName`, `profileDesc`, `outDefaultAction`, "
    "`inDefaultAction`) VALUES(? , ? , ? , ?) ;",
    "INSERT INTO 'firewall_profile' (`id`, `profileName`, `profileDesc`, `outDefaultAction`, "
    "`inDefaultAction`) VALUES(?, ?, ?, ?, ?) ;",
    "UPDATE 'firewall_profile' SET `profileName` =?, `profileDesc` =?, `outDefaultAction` =?, "
    "`inDefaultAction` =? WHERE `id` =? ;",
    "DELETE FROM 'firewall_profile' WHERE `id` =? ;",
    "DELETE FROM 'firewall_profile' ;",
    FIREWALL_PROFILE_COLUMNS " WHERE `id` =? ;",
    FIREWALL_PROFILE_COLUMNS " ;",
    "INSERT INTO 'firewall_network' (`profileId`, `ip`, `subnetMask`, `defaultGW`) "
    "VALUES(?, ?, ?, ?) ;",
    "UPDATE 'firewall_network' SET `profileId` =?, `ip` =?, `subnetMask` =?, `defaultGW` =? "
    "WHERE `id` =? ;",
    "DELETE FROM 'firewall_network' WHERE `profileId` =? ;",
    "DELETE FROM 'firewall_network' WHERE `id` =? ;",
    "DELETE FROM 'firewall_network'",
    FIREWALL_NETWORK_COLUMNS " WHERE `profileId` =?",
    FIREWALL_NETWORK_COLUMNS " WHERE `ip`=? AND `subnetMask`=? AND `defaultGW`=? AND `profileId`<>0",

    // Scheduled scans.
    SCHEDULE_COLUMNS " WHERE `scheduleType`<=? AND `nextRun`<=? ;",
    SCHEDULE_COLUMNS " WHERE `scheduleType`=? ;",
    "UPDATE 'schedule_scan' SET `name`= ?, `scan_type`=?, `add_Date`=?, `startTime`=?, "
    "`everyTime`=?, `scanParameter`=?, `scheduleType`=?, `scheduleData`=?, `nextRun`=?, "
    "`lastRun`=?, `pauseSchedule`=? WHERE `id`=? ;",
    SCHEDULE_COLUMNS " WHERE `id`=? ;",
    "INSERT INTO 'schedule_scan' (`name`, `scan_type`, `add_Date`, `startTime`, `everyTime`, "
    "`scanParameter`, `scheduleType`, `pauseSchedule`, `scheduleData`, `nextRun`, `lastRun`) "
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ;",
    SCHEDULE_COLUMNS,
    "DELETE FROM 'schedule_scan' ;",
    "DELETE FROM 'schedule_scan' WHERE `id` =? ;",

    // Scan history, threats and log lines.
    "INSERT INTO 'scanHistory' (`type`, `settings`, `startDate`, `endDate`, `userName`, "
    "`userSID`, `state`, `statistics`) VALUES(?, ?, ?, ?, ?, ?, ?, ?) ;",
    "UPDATE 'scanHistory' SET `endDate` =?, `state` =?, `statistics` =? WHERE `id` =? ;",
    "UPDATE 'scanHistory' SET `endDate` =? , `state` =? WHERE `id` = ? ;",
    "UPDATE 'scanHistory' SET `endDate` =?, `state` =? WHERE `id` =? AND `state` =? ;",
    SCAN_HISTORY_COLUMNS " WHERE `id` =? ;",
    SCAN_HISTORY_COLUMNS " ORDER BY `id` DESC ;",
    SCAN_HISTORY_COLUMNS " WHERE(`state` & ?) <> 0 ;",
    "INSERT INTO 'scanThreat' (`scanId`, `path`, `malwareName`, `action`, `result`, "
    "`foundDate`) VALUES(?, ?, ?, ?, ?, ?) ;",
    "UPDATE 'scanThreat' SET `action` =?, `result` =? WHERE `id` =? ;",
    "UPDATE 'scanThreat' SET `action` =? , `result` =? WHERE `scanId` =? AND `result` = 0 ;",
    "DELETE FROM 'scanThreat' WHERE `id` =? ;",
    "SELECT COUNT(1) FROM `scanThreat` WHERE `scanId` =? AND `result` = 0 ;",
    "INSERT INTO 'scanLog' (`scanId`, `dateTime`, `severity`, `msgId`, `msgData`) "
    "VALUES(?, ?, ?, ?, ?) ;",

    // Settings values, prepared last of its table.
    "DELETE FROM 'configs2' WHERE `name` =? ;",

    // Bait file paths.
    "SELECT `path` FROM 'BaitFilePath' ;",
    "DELETE FROM 'BaitFilePath' ;",
    "INSERT INTO 'BaitFilePath' (`path`) VALUES(?) ;",
};

// Run only for a new file or one without a version table. IF NOT EXISTS lets it run again after an
// interrupted start, but it also leaves an existing table as it is, so a column added here never
// reaches older files; that takes an ALTER. AUTOINCREMENT keeps ids from being reused: after row 7
// is deleted, the next one gets 8, not 7, which keeps "rows after this id" meaningful.
const char* const kSchemaScript =
    "CREATE TABLE IF NOT EXISTS 'uid_database' ('uid' integer,'path' text); "
    "CREATE TABLE IF NOT EXISTS 'quarantine2' ('id' integer PRIMARY KEY AUTOINCREMENT,"
    "'filename' text,'filesize' integer,'originalLocation' text,'curname' text,"
    "'quarantineDate' integer,'malwareName' text); "
    "CREATE TABLE IF NOT EXISTS 'sg_rules' ('originalPath' text,'originalSize' int,"
    "'hash' string,'action' int); "
    "CREATE TABLE IF NOT EXISTS 'firewall_rules' ('id' integer primary key autoincrement, "
    "'order' integer, 'remoteIp' integer, 'remotePort' integer, 'localPort' integer, "
    "'prot' integer, 'direction' integer, 'decision' integer, 'processPath' text, "
    "'doLog' int , 'profileId' int ); "
    "CREATE TABLE IF NOT EXISTS 'firewall_packetRules' ('id' integer PRIMARY KEY AUTOINCREMENT,"
    "'order' integer,'remoteIp' integer,'remotePort' integer,'localIp' integer,"
    "'localPort' integer,'prot' integer,'direction' integer,'decision' integer,"
    "'profileId' int); "
    "CREATE TABLE IF NOT EXISTS 'configs2' ('name' text,'type' integer,'valueInt' integer,"
    "'valueText' text); "
    "CREATE TABLE IF NOT EXISTS 'firewall_network' ('id' integer PRIMARY KEY AUTOINCREMENT,"
    "'profileId' integer,'ip' integer,'subnetMask' integer,'defaultGW' integer); "
    "CREATE TABLE IF NOT EXISTS 'firewall_profile' ('id' integer PRIMARY KEY AUTOINCREMENT,"
    "'profileName' text,'profileDesc' text,'outDefaultAction' integer,"
    "'inDefaultAction' integer); "
    "CREATE TABLE IF NOT EXISTS 'schedule_scan' ('id' integer PRIMARY KEY AUTOINCREMENT,"
    "'name' text,'scan_type' integer,'add_Date' integer NOT NULL,startTime integer,"
    "everyTime integer,'ScanParameter' text,'scheduleType' integer,'pauseSchedule' integer,"
    "'scheduleData' text,'nextRun' integer,'lastRun' integer); "
    "CREATE TABLE IF NOT EXISTS 'scanHistory' ('id' integer PRIMARY KEY AUTOINCREMENT,"
    "type integer,startDate integer,endDate integer,userName text,userSID text,state integer,"
    "settings text,statistics text); "
    "CREATE TABLE IF NOT EXISTS 'scanThreat' ('id' integer PRIMARY KEY AUTOINCREMENT,"
    "scanId integer,path text,malwareName text,ACTION integer,result integer,"
    "foundDate integer); "
    "CREATE TABLE IF NOT EXISTS 'scanLog' ('id' integer PRIMARY KEY AUTOINCREMENT,"
    "scanId integer,dateTime integer,severity integer,msgId integer,msgData text);";

// Needs the tables of kSchemaScript first. ADD COLUMN has no IF NOT EXISTS, so on a file that
// already has `name` the first ALTER fails and the pieces behind it are not run. The defaults
// apply to rows already stored: an older rule reads as enabled, with IPType 1 and AddrGrpID 0.
const char* const kFirewallExtensionScript =
    "CREATE TABLE IF NOT EXISTS 'FWAddressGroup' ('id' integer primary key autoincrement, "
    "'name' text, 'subnet' integer ); "
    "ALTER TABLE 'firewall_rules' ADD COLUMN 'name' text default ''; "
    "ALTER TABLE 'firewall_rules' ADD COLUMN 'enable' integer default 1; "
    "ALTER TABLE 'firewall_rules' ADD COLUMN 'IPType' integer default 1; "
    "ALTER TABLE 'firewall_rules' ADD COLUMN 'AddrGrpID' integer default 0; "
    "ALTER TABLE 'firewall_packetRules' ADD COLUMN 'name' text default ''; "
    "ALTER TABLE 'firewall_packetRules' ADD COLUMN 'enable' integer default 1; "
    "ALTER TABLE 'firewall_packetRules' ADD COLUMN 'IPType' integer default 1; "
    "ALTER TABLE 'firewall_packetRules' ADD COLUMN 'AddrGrpID' integer default 0;";

// New files need this as well, since kSchemaScript creates the table without the column. When a
// repeated upgrade finds it present, the error is logged and the upgrade goes on.
const char* const kQuarantineSha256Column = "ALTER TABLE 'quarantine2' ADD COLUMN 'sha256' text default '';";

// Gives 1 or 0. Asking first avoids a logged duplicate-column error at each open; if the query
// itself fails, the ALTER is tried anyway.
const char* const kCountQuarantineFileDigestColumn =
    "SELECT COUNT(*) FROM pragma_table_info('quarantine2') WHERE `name`='fileSha256' ;";
// Not tied to the version number: files already at version 2 can lack the column, so the check is
// made on each open that gets past the schema update.
const char* const kQuarantineFileDigestColumn = "ALTER TABLE 'quarantine2' ADD COLUMN 'fileSha256' text default '';";

// Leaves exactly one row, because readVersion looks only at the first. It runs after the upgrade
// steps, so a start that dies between them and this script still reads the old version and repeats
// them. For example, a new file cut off after its tables were committed reads as 0, not -1, and
// gets the scripts again.
const char* const kVersionScript =
    "CREATE TABLE IF NOT EXISTS 'db_version'('id' integer primary key autoincrement, "
    "'version' integer) ; DELETE FROM 'db_version' ; INSERT INTO 'db_version' (`id`, "
    "`version`) VALUES(2, 2) ; UPDATE 'db_version' SET `version` = 2 ;";

// Run whatever the version, so files already at version 2 get the table before its statements are
// prepared.
const char* const kBaitFileTableScript = "CREATE TABLE IF NOT EXISTS 'BaitFilePath'('path' text) ;";
const char* const kJournalModeScript = "PRAGMA journal_mode = PERSIST ;";
// SQLite refuses VACUUM inside a transaction, so it must stay behind the commit of the version
// script. A failure is logged and the open continues.
const char* const kVacuumScript = "VACUUM ;";

// Kept out of the array because it is needed before the statements are prepared.
const char* const kCommit = "COMMIT TRANSACTION ;";
// Without it a failed script would leave the transaction open, and the next BEGIN on this
// connection would fail.
const char* const kRollback = "ROLLBACK TRANSACTION ;";
// The 1 stops the check at the first problem. A sound file answers with the single row "ok"; any
// other text counts as damaged.
const char* const kIntegrityCheck = "PRAGMA integrity_check(1) ;";
// Zero means a new file, reported as -1; a count that can't be read is not taken for zero.
const char* const kCountSchemaObjects = "SELECT count(*) FROM `sqlite_master` ;";
// Asked before kReadVersion, since preparing a query on a missing table fails and would be
// reported as -2, ending the open, instead of 0.
const char* const kFindVersionTable =
    "SELECT name FROM `sqlite_master` WHERE `type` = 'table' AND `name` = 'db_version' ;";
// An empty table gives no row at all, which readVersion turns into 1 rather than an error.
const char* const kReadVersion = "SELECT version FROM `db_version` ;";

}  // namespace SettingsSql
