/*
 * Holds the table of built-in settings and writes it into a settings database. writeConfigDefaults
 * goes through the rows in order, storing a value under its key and, for rows marked so, first
 * under a twin key ending in "__Parent". It then raises quarantine size limits that are too small,
 * and last runs applyParentPolicy over the result. That order matters, since each step works on
 * values the one before has set, and one deferred rewrite spans all three. configDefaults gives
 * other code a read-only view of the same rows.
 */
#include "settings/ConfigDefaults.h"

#include "settings/SettingsDatabase.h"

#include <iterator>
#include <string>

namespace {

// Shortens the type column of the table. A row reads: key, type, integer value, text value, and
// whether the key has a "__Parent" twin. An integer row uses the third column and leaves the text
// as nullptr, so {"Scan.ScanCompressedDepth", kInteger, 3, nullptr, true} stores the number 3
// under the key and under its twin.
constexpr ConfigDefault::Type kInteger = ConfigDefault::kInteger;
// A text row uses the fourth column, and its integer column is a 0 that is not read when the
// defaults are written. The type has to match the column that is filled: an integer row
// mislabelled as text would hand a null pointer to setString.
constexpr ConfigDefault::Type kText = ConfigDefault::kText;

// Text defaults stand exactly as stored.
const ConfigDefault kDefaults[] = {
    {"Scan.ScanRegistryInFullScan", kInteger, 1, nullptr, true},
    {"Scan.ScanRegistryInQuickScan", kInteger, 1, nullptr, true},
    {"Scan.ScanMemoryInFullScan", kInteger, 1, nullptr, true},
    {"Scan.ScanMemoryInQuickScan", kInteger, 1, nullptr, true},
    {"Scan.ScanWMIcInFullScan", kInteger, 1, nullptr, true},
    {"Scan.ScanWMIcInQuickScan", kInteger, 1, nullptr, true},
    {"Scan.GenericEngineActive", kInteger, 1, nullptr, true},
    {"Scan.CloudScanActive", kInteger, 1, nullptr, true},
    {"Scan.Sensitivity", kInteger, 1, nullptr, true},
    {"Scan.ExtensionFilter_Type", kInteger, 2, nullptr, true},
    {"Scan.ExtensionFilter", kText, 0, "exe,com,bat,lnk,sys,drv,dll,tmp", true},
    {"Scan.ScanCompressed", kInteger, 1, nullptr, true},
    {"Scan.ScanCompressedFilter", kInteger, 0, nullptr, true},
    {"Scan.ScanCompressedDepth", kInteger, 3, nullptr, true},
    {"Scan.ScanCompressedSizeLimit", kInteger, 1, nullptr, true},
    {"Scan.ScanCompressedMaxSizeLimit", kInteger, 10, nullptr, true},
    {"Scan.DefAct.Sig.1", kInteger, 0, nullptr, true},
    {"Scan.DefAct.Sig.2", kInteger, 0, nullptr, true},
    {"Scan.DefAct.Sig.Quarantine", kInteger, 1, nullptr, true},
    {"Scan.DefAct.Gen.1", kInteger, 0, nullptr, true},
    {"Scan.DefAct.Gen.2", kInteger, 0, nullptr, true},
    {"Scan.DefAct.Gen.Mode", kInteger, 0, nullptr, true},
    {"Scan.Registry.DefAct.Gen.1", kInteger, 0, nullptr, true},
    {"Scan.Registry.DefAct.Gen.2", kInteger, 0, nullptr, true},
    {"Scan.Registry.DefAct.Gen.Mode", kInteger, 0, nullptr, true},
    {"Scan.Registry.DefAct.Sig.1", kInteger, 0, nullptr, true},
    {"Scan.Registry.DefAct.Sig.2", kInteger, 0, nullptr, true},
    {"Scan.Registry.DefAct.Sig.Quarantine", kInteger, 1, nullptr, true},
    {"Scan.WMIc.DefAct.Gen.1", kInteger, 0, nullptr, true},
    {"Scan.WMIc.DefAct.Gen.2", kInteger, 0, nullptr, true},
    {"Scan.WMIc.DefAct.Gen.Mode", kInteger, 0, nullptr, true},
    {"Scan.WMIc.DefAct.Sig.1", kInteger, 0, nullptr, true},
    {"Scan.WMIc.DefAct.Sig.2", kInteger, 0, nullptr, true},
    {"Scan.WMIc.DefAct.Sig.Quarantine", kInteger, 1, nullptr, true},
    {"Scan.FastScan.ScanHome", kInteger, 1, nullptr, true},
    {"Scan.FastScan.ScanSystem", kInteger, 1, nullptr, true},
    {"Scan.FullScan.AlertIntervalActive", kInteger, 0, nullptr, true},
    {"Scan.FullScan.AlertIntervalDays", kInteger, 7, nullptr, true},
    {"SG.Active", kInteger, 1, nullptr, true},
    {"SG.IdleScan", kInteger, 1, nullptr, true},
    {"SG.Advanced.Ump", kInteger, 1, nullptr, true},
    {"SG.Advanced.UmpExceptions", kText, 0, "{\"Exceptions\":[]}", true},
    {"SG.Advanced.SelfProtectActive", kInteger, 0, nullptr, true},
    {"SG.Advanced.ScanThreadActive", kInteger, 1, nullptr, true},
    {"SG.Advanced.GameMode", kInteger, 0, nullptr, true},
    {"SG.Advanced.ThreadInjection", kInteger, 0, nullptr, true},
    {"SG.Advanced.StartupApplication", kInteger, 0, nullptr, true},
    {"SG.Advanced.ProcessControl", kInteger, 0, nullptr, true},
    {"SG.Advanced.AutoScanAttachedDisks", kInteger, 0, nullptr, true},
    {"SG.Advanced.AllowCancelAutoScanAttachedDisks", kInteger, 0, nullptr, true},
    {"SG.GenericEngineActive", kInteger, 1, nullptr, true},
    {"SG.CloudScanActive", kInteger, 1, nullptr, true},
    {"SG.DefAct.Sig.1", kInteger, 0, nullptr, true},
    {"SG.DefAct.Sig.2", kInteger, 0, nullptr, true},
    {"SG.DefAct.Sig.Quarantine", kInteger, 1, nullptr, true},
    {"SG.DefAct.Gen.1", kInteger, 0, nullptr, true},
    {"SG.DefAct.Gen.2", kInteger, 0, nullptr, true},
    {"SG.DefAct.Gen.Mode", kInteger, 0, nullptr, true},
    {"SG.Sensitivity", kInteger, 1, nullptr, true},
    {"SG.MaxNetworkSizeMB", kInteger, 5, nullptr, true},
    {"SG.WhitelistMode", kInteger, 0, nullptr, true},
    {"SG.ExtensionFilter_Type", kInteger, 2, nullptr, true},
    {"SG.ExtensionFilter", kText, 0, "exe,com,bat,lnk,sys,drv,dll,tmp", true},
    {"Exclude.Scan.FolderFilter", kText, 0, "", true},
    {"Exclude.SG.FolderFilter", kText, 0, "", true},
    {"Exclude.Rules", kText, 0, "{\"Exceptions\":[]}", true},
    {"CL.Active", kInteger, 1, nullptr, true},
    {"NG.Active", kInteger, 0, nullptr, true},
    {"NG.DisableWindowsFirewall", kInteger, 0, nullptr, true},
    {"NG.InDefaultAction", kInteger, 1, nullptr, true},
    {"NG.OutDefaultAction", kInteger, 1, nullptr, true},
    {"NG.DefaultProfile", kInteger, 3, nullptr, true},
    {"NG.RulesV2", kText, 0, "00000000", true},
    {"NG.PacketRulesV2", kText, 0, "00000000", true},
    {"WG.Active", kInteger, 1, nullptr, true},
    {"WG.BrowserExt.IE", kInteger, 1, nullptr, true},
    {"WG.BrowserExt.FireFox", kInteger, 1, nullptr, true},
    {"WG.BrowserExt.Chrome", kInteger, 1, nullptr, true},
    {"MG.Active", kInteger, 1, nullptr, true},
    {"MG.EmailExt.Outlook", kInteger, 1, nullptr, true},
    {"IDS.DnsProtection.Active", kInteger, 0, nullptr, true},
    {"IDS.Advance.Active", kInteger, 1, nullptr, true},
    {"IDS.Advance.VirusScan", kInteger, 1, nullptr, true},
    {"IDS.Advance.PortScan", kInteger, 1, nullptr, true},
    {"IDS.Advance.SYNFlood", kInteger, 1, nullptr, true},
    {"IDS.Advance.FragIP", kInteger, 0, nullptr, true},
    {"WL.AllowedCategories", kText, 0, "", true},
    {"SS.Active", kInteger, 1, nullptr, true},
    {"DC.Active", kInteger, 1, nullptr, true},
    {"DC.DisableUSBSTOR", kInteger, 0, nullptr, true},
    {"DC.DeviceRulesV3", kText, 0, "00000000", true},
    {"DC.TrustedDevice", kText, 0, "00000000", true},
    {"DC.DisableVMUSB", kInteger, 0, nullptr, true},
    {"VolumeLog.Active", kInteger, 1, nullptr, true},
    {"VolumeLog.Level", kInteger, 1, nullptr, true},
    {"CC.Messages.InfoTimeoutActive", kInteger, 1, nullptr, true},
    {"CC.Messages.InfoTimeout", kInteger, 10, nullptr, true},
    {"CC.Messages.QuestionTimeoutActive", kInteger, 1, nullptr, true},
    {"CC.Messages.QuestionTimeoutValue", kInteger, 30, nullptr, true},
    {"CC.Messages.Info.ScanFinished", kInteger, 1, nullptr, true},
    {"CC.Messages.Info.ActionOnThreatSucceeded", kInteger, 1, nullptr, true},
    {"CC.Messages.Info.ActionFailed", kInteger, 1, nullptr, true},
    {"CC.Messages.Info.DenyExecutable", kInteger, 1, nullptr, true},
    {"CC.Messages.Info.UsbDiskInsertion", kInteger, 1, nullptr, true},
    {"CC.Messages.Info.DenyStartupApp", kInteger, 1, nullptr, true},
    {"CC.Messages.Info.DenyNotInWhiteList", kInteger, 1, nullptr, true},
    {"CC.Messages.UI.ShowTrayIcon", kInteger, 0, nullptr, true},
    {"CC.Messages.UI.ShowSplashScreen", kInteger, 0, nullptr, true},
    {"CC.Messages.UI.ShowServerAddress", kInteger, 1, nullptr, true},
    {"CC.Messages.CustomLockScreenMessageEnabled", kInteger, 0, nullptr, true},
    {"CC.Messages.CustomLockScreenMessage", kText, 0, "", true},
    {"CC.AutoUpdateActive", kInteger, 1, nullptr, true},
    {"CC.AutoUpdateInterval", kInteger, 1, nullptr, true},
    {"CC.AutoUpdateAlert", kInteger, 1, nullptr, true},
    {"CC.AutoUpdateAlertDays", kInteger, 3, nullptr, true},
    {"CC.UpdateMethod", kInteger, 0, nullptr, true},
    {"CC.OfflineUpdatePath", kText, 0, "", true},
    {"CC.UpdateSourceList", kText, 0, "[{\"Enable\":true,\"Type\":3}]", true},
    {"CC.UpdateSourceList_Management", kInteger, 1, nullptr, true},
    {"CC.Quarantine.SizeLimit", kInteger, 1, nullptr, true},
    {"CC.Quarantine.MaxSizeMb", kInteger, 2048, nullptr, true},
    {"CC.Quarantine.FileCountLimit", kInteger, 1, nullptr, true},
    {"CC.Quarantine.MaxFileCount", kInteger, 100, nullptr, true},
    {"CC.Quarantine.LimitAction", kInteger, 0, nullptr, true},
    {"CC.Reporting.LimitDate.Enable", kInteger, 1, nullptr, true},
    {"CC.Reporting.LimitDate.Value", kInteger, 60, nullptr, true},
    {"CC.Reporting.LimitCount.Enable", kInteger, 1, nullptr, true},
    {"CC.Reporting.LimitCount.Value", kInteger, 5000, nullptr, true},
    {"CC.Reporting.Scan.enabled", kInteger, 1, nullptr, true},
    {"CC.Reporting.Scan.launchedBySystem", kInteger, 1, nullptr, true},
    {"CC.Reporting.Scan.launchedByUser", kInteger, 1, nullptr, true},
    {"CC.Reporting.SG.malwareFound", kInteger, 1, nullptr, true},
    {"CC.Reporting.User.enabled", kInteger, 1, nullptr, true},
    {"CC.Reporting.User.softwareUpdate", kInteger, 1, nullptr, true},
    {"CC.Reporting.User.quarantineRestore", kInteger, 1, nullptr, true},
    {"CC.Reporting.User.ChangeInQuorvexSettings", kInteger, 1, nullptr, true},
    {"CC.Reporting.IDS.Enabled", kInteger, 1, nullptr, true},
    {"CC.Reporting.IDS.VirusAttacks", kInteger, 1, nullptr, true},
    {"CC.Reporting.IDS.PortScan", kInteger, 1, nullptr, true},
    {"CC.Reporting.IDS.SynFlood", kInteger, 1, nullptr, true},
    {"CC.Reporting.IDS.FragmentedPackets", kInteger, 1, nullptr, true},
    {"CC.Reporting.DeviceControl.Enabled", kInteger, 1, nullptr, true},
    {"CC.Reporting.NG.enabled", kInteger, 1, nullptr, true},
    {"CC.ServerIP", kInteger, 0, nullptr, true},
    {"CC.Password.Value", kText, 0, "", true},
    {"CC.Password.UserValue", kText, 0, "", true},
    {"CC.Password.UserPermissions", kText, 0, "", true},
    {"CC.ProxyType", kInteger, 0, nullptr, false},
    {"CC.ProxyServer", kText, 0, "", false},
    {"CC.ProxyPort", kInteger, 0, nullptr, false},
    {"CC.ProxyAuth", kInteger, 0, nullptr, false},
    {"CC.ProxyUser", kText, 0, "", false},
    {"CC.ProxyPass", kText, 0, "", false},
    {"CC.Telvo.Enabled", kInteger, 0, nullptr, true},
    {"CryptoProtectV2.TpStatus.Bait", kInteger, 0, nullptr, true},
    {"CryptoProtectV2.MBR", kInteger, 0, nullptr, true},
    {"CryptoProtectV2.TpStatus", kInteger, 0, nullptr, true},
    {"CryptoProtectV2.TrustedApps", kText, 0, "{WhiteList:[]}", true},
    {"CryptoProtectV2.UserTrustedApps", kText, 0, "{WhiteList:[]}", false},
    {"CryptoProtectV2.NewTrustedApps", kText, 0, "{Exceptions:[]}", true},
    {"CryptoProtectV2.NewUserTrustedApps", kText, 0, "{Exceptions:[]}", false},
    {"CryptoProtectV2.NewTrustedApps.AllowUser", kInteger, 1, nullptr, true},
    {"Qandrel.General.QNRStatus", kInteger, 0, nullptr, true},
    {"Qandrel.General.Enabled", kInteger, 0, nullptr, true},
    {"Qandrel.General.ScheduleType", kInteger, 0, nullptr, true},
    {"Qandrel.General.MainBackup", kInteger, 480, nullptr, true},
    {"Qandrel.General.SecondaryBackupEnabled", kInteger, 1, nullptr, true},
    {"Qandrel.General.SecondaryBackup", kInteger, 720, nullptr, true},
    {"Qandrel.General.AutoManage", kInteger, 1, nullptr, true},
    {"Qandrel.General.MinimumReserved", kInteger, 5, nullptr, true},
    {"Qandrel.Exceptions.DriveExcludes", kText, 0, "[]", true},
    {"Qandrel.Exceptions.UserDriveExcludes", kText, 0, "[]", false},
    {"Qandrel.Exceptions.AllowUserDriveExcludes", kInteger, 1, nullptr, true},
    {"Qandrel.Exceptions.AppExcludes", kText, 0, "[]", true},
    {"Qandrel.Exceptions.UserAppExcludes", kText, 0, "[]", false},
    {"Qandrel.Notifications.NotifyBackupPerformed", kInteger, 1, nullptr, true},
    {"Qandrel.Notifications.WarnBackupOld", kInteger, 1, nullptr, true},
    {"Qandrel.Notifications.WarnVss", kInteger, 0, nullptr, true},
    {"Qandrel.Notifications.warnDelBackup", kInteger, 1, nullptr, true},
    {"Telvo.Enabled", kInteger, 0, nullptr, true},
    {"Telvo.URL", kText, 0, "", true},
    {"Telvo.ServerCertificate", kText, 0, "", true},
    {"Telvo.CollectInitialWait", kInteger, 1, nullptr, true},
    {"Telvo.CollectPeriod", kInteger, 1, nullptr, true},
    {"Telvo.SendPeriod", kInteger, 1, nullptr, true},
    {"Telvo.SendTryPeriod", kInteger, 1, nullptr, true},
    {"Telvo.ServerGUID", kText, 0, "", true},
    {"MDR.Token", kText, 0, "", true},
    {"EDR.Action", kInteger, 1, nullptr, true},
    {"EDR.Rules", kText, 0, "{ \"Isolate\": false, \"IsolateStartTime\": 0, \"IsolateDuration\": 3600, \"AppControl\": false, \"AppRules\": [] }", true},
    {"EDR.Configs", kText, 0, "{ }", true},
    {"EDR.Status", kInteger, 0, nullptr, true},
    {"EDR.CurlResult", kText, 0, "", true},
    {"private.SG.HasSupportedOnAccessSolution", kInteger, 1, nullptr, false},
    {"private.DontCheckPassword.Value", kInteger, 0, nullptr, false},
    {"private.Lockscreen.Info", kText, 0, "", true},
    {"private.Alert.MoreDetailsNetworkAccess", kInteger, 0, nullptr, false},
    {"private.Alert.NetworkAccessCheckCleared", kInteger, 0, nullptr, false},
    {"private.DC_finishTime", kInteger, -1, nullptr, false},
    {"private.SG_finishTime", kInteger, -1, nullptr, false},
    {"private.ProcessListMonitor.LastProcessGuidsLoad", kInteger, 0, nullptr, true},
    {"private.LastFullScan", kInteger, 0, nullptr, true},
    {"private.TotalScannedFiles", kInteger, 0, nullptr, true},
    {"private.TotalMalwaresFound", kInteger, 0, nullptr, true},
    {"private.LastMalwareName", kText, 0, "", true},
    {"private.LastActionOnMalware", kInteger, 0, nullptr, true},
};

// The bound is inclusive: a limit of 1023 is still raised, while 1024 is the smallest that is left
// alone.
constexpr int32_t kQuarantineMinimumMb = 1023;
// Equal to the table's default for CC.Quarantine.MaxSizeMb, so a raised database ends up with the
// same limit as a fresh one. Change the two together, or old and new installations will differ. It
// must also stay above kQuarantineMinimumMb, or the raised value would itself count as too small
// on the next run.
constexpr int32_t kQuarantineRaisedMb = 2048;

}  // namespace

// The span points straight at the constant table, which lives as long as the process, so callers
// may keep it and nothing is copied. Its length comes from the array itself, so a row added to the
// table is seen here and by writeConfigDefaults without a count to update.
std::span<const ConfigDefault> configDefaults() {
    return std::span<const ConfigDefault>(kDefaults, std::size(kDefaults));
}

// Runs the full sequence on the process-wide database. Code that reads a setting with a fallback
// sees the difference: isModuleActive reads SG.Active with fallback 0, so on an empty database
// module 3 is off until the row for SG.Active has stored its 1.
void writeConfigDefaults() {
    writeConfigDefaults(*SettingsDatabase::instance());
}

// The deferral object is declared first and so is destroyed last, when the function returns. It
// therefore covers the quarantine loop and applyParentPolicy as well as the table; putting it in a
// narrower scope would let the later steps cause table writes of their own. Work added to this
// function belongs after that declaration for the same reason.
void writeConfigDefaults(SettingsDatabase& database) {
    // Readers on other threads see each value as it is set; the table is written once at the
    // end instead of once per added key, which makes the first start one transaction.
    SettingsDatabase::DeferredRewrite oneRewrite(database);

    // No row looks at a value set by another, so the order of the table does not affect what is
    // stored, and a new setting can be put next to its relatives. A key listed twice would be
    // written twice, with nothing here to notice it.
    for (const ConfigDefault& row : kDefaults) {
        // Builds the twin's name from the row's key, so "SG.Active" gives "SG.Active__Parent". The
        // name is made for every row but used only where hasParent is set. The quarantine loop
        // below spells out one such name in full, so a change of the suffix has to be made there
        // too.
        std::string parent = std::string(row.key) + "__Parent";
        // The type decides which value column is read. Whatever is not kInteger is treated as
        // text, so a further type would need a branch of its own here before any row could use it.
        if (row.type == ConfigDefault::kInteger) {
            // Rows without a twin get a single write: CC.ProxyPort stores 0 under its own key and
            // no CC.ProxyPort__Parent is made. With a twin there are two writes of the same value,
            // so the pair starts out equal: Scan.Sensitivity and Scan.Sensitivity__Parent both get
            // 1.
            if (row.hasParent)
                database.setInt(parent, row.valueInt, false);
            // The last argument is false for the table's values, here and in the text branch,
            // whereas the quarantine loop passes true to put its number in place of one already
            // read. Keep that difference when adding a write: a default and a forced value are not
            // the same kind of call.
            database.setInt(row.key, row.valueInt, false);
        } else {
            // As in the integer branch, the twin comes first and gets the same value:
            // Scan.ExtensionFilter__Parent and Scan.ExtensionFilter receive the same list of
            // extensions. The text is passed on as it stands in the table, with no parsing or
            // check of the JSON that some rows hold.
            if (row.hasParent)
                database.setString(parent, row.valueText, false);
            database.setString(row.key, row.valueText, false);
        }
    }

    // The key and its twin are tested separately, so one may be raised without the other: with 500
    // under the key and 4096 under the twin, the key becomes 2048 and the twin stays 4096. The
    // loop has to follow the table, whose own value of 2048 passes the test; what it catches is a
    // smaller limit that is still in the database at this point.
    for (const char* key : {"CC.Quarantine.MaxSizeMb", "CC.Quarantine.MaxSizeMb__Parent"}) {
        // A key that cannot be found reads as 0 and is raised like any small limit, as is a
        // negative one. Because the result is always above the bound, running this again changes
        // nothing.
        if (database.getInt(key, 0) <= kQuarantineMinimumMb)
            database.setInt(key, kQuarantineRaisedMb, true);
    }

    // Comes last so that it finds the defaults and the raised limits already set. Run before the
    // quarantine loop, it would work with a limit that is about to be replaced. It is still inside
    // the deferral, so settings it changes in this database go out with the same single table
    // write.
    applyParentPolicy(database, "");
}
