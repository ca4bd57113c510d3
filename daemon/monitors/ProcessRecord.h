#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ProcessRecord;

// What `ProcessRecord::kill` signals: 0 the process, 1 its parent, 2 the process then its
// parent, 3 its descendants only, 4 the process then its descendants; any other value nothing.
using KillMode = int32_t;

// Told each outcome of `ProcessRecord::kill`: the record concerned, the mode, a status and the
// caller's two context values. Status 2: SIGKILL delivered; -1: the signal failed or no list
// was given; 3: refused (a system process, the daemon itself or its process group); 4: handled
// without signalling (modes 3 and unknown ones, or a record that no longer matches the
// running process).
using KillReport =
    std::function<void(const ProcessRecord& record, KillMode mode, int32_t status, int64_t context1, int64_t context2)>;

// The file a process runs, as the kernel holds it for that process: taken through the process's
// own "exe" link (never by following its text), with whatever status the kernel has cached, so a
// file system served by a user's own program is never asked. Facts of the program are taken
// only from a file that still has this identity.
struct ProgramImage {
  bool known = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;  // nanoseconds since the epoch
  int64_t changedNs = 0;

  bool operator==(const ProgramImage& other) const {
    return known == other.known && device == other.device && inode == other.inode && size == other.size &&
           modifiedNs == other.modifiedNs && changedNs == other.changedNs;
  }
};

// One running process as read from its directory under /proc. A plain value: copied whole
// whenever it is handed out. Texts are the kernel's bytes; they become wide texts only where
// a record goes into an event.
struct ProcessRecord {
  int32_t pid = 0;
  int32_t ppid = 0;
  int32_t uid = -1;
  std::string userName = "-";
  // At most kCommandLineKeep bytes and the mark of a cut (foundation/CommandLineText.h).
  std::string commandLine = "-";
  std::string name = "-";
  // The text of the "exe" link: what is reported, never a name the daemon opens.
  std::string exePath = "-";
  ProgramImage image;
  std::string cwd = "-";
  int64_t startTime = 0;  // seconds since the epoch
  // Socket inodes are unsigned 64-bit on the kernel side; a narrower type would misread
  // large ones and the connection monitor would then miss the owner.
  std::vector<uint64_t> socketInodes;

  // Sends SIGKILL as the mode says (see ProcessKill.h). `list` is searched for descendants;
  // `report` may be empty. True exactly when the mode's own target was signalled.
  bool kill(KillMode mode, const std::vector<ProcessRecord>* list, const KillReport& report, int64_t context1,
            int64_t context2) const;
};

// sysconf(_SC_CLK_TCK), taken once.
int32_t clockTicksPerSecond();
// Wall-clock seconds at boot; 0 until the process monitor has set it.
int64_t bootTime();
void setBootTime(int64_t seconds);
// The kernel's boot time ("btime" of "/proc/stat"); failing that, the current time minus the
// whole seconds of the first number in "/proc/uptime"; 0 when neither can be read.
int64_t readBootTime();

// False when the process directory does not exist (the record is then untouched). Fields
// that cannot be read keep the value they had, so callers pass a default record.
bool readProcessRecord(int32_t pid, ProcessRecord& record, bool withSockets);
// The same, for a pid's directory under an open "/proc" (a scan's own directory descriptor).
bool readProcessRecordAt(int procDirectory, int32_t pid, ProcessRecord& record, bool withSockets);
bool processDirectoryExists(int32_t pid);
void readProcessExe(std::string* output, int32_t pid);
// The identity of the program a process runs, relative to the process's own directory.
ProgramImage readProgramImageAt(int processDirectory);
void readProcessCwd(std::string* output, int32_t pid);
void readProcessCommandLine(std::string* output, int32_t pid);
void readProcessStartTime(int64_t* output, int32_t pid);
bool readProcessSocketInodes(std::vector<uint64_t>* output, int32_t pid);

// ---- The text readers behind them, on bytes a process can partly choose (its name). ----

// The "PPid", "Uid" and "Name" lines of a status text into the record; the account name is
// not looked up here. Lines that match none of the three are ignored. True when a "Uid" line
// was read.
bool parseProcessStatusText(const std::string& text, ProcessRecord& record);
// The command line of a cmdline file: NUL-separated arguments joined by single blanks, cut as
// cutCommandLine (foundation/CommandLineText.h) says when longer than kCommandLineKeep bytes.
std::string commandLineFromCmdline(const std::string& bytes);

// The heap bytes a record holds beyond its own object: its texts and its socket list.
size_t heldBytes(const ProcessRecord& record);

// Start time from the first line of a stat file. The fields are counted after the last ')',
// because the name in parentheses may hold blanks and ')' itself. The ticks go through
// single precision on purpose: the value is part of every GUID key stored in the GUID file.
// False (output untouched) when the line has no such field or it is not a number.
bool startTimeFromStatLine(const std::string& line, int32_t ticksPerSecond, int64_t boot, int64_t& output);
// The inode of a descriptor link text "socket:[N]"; false for every other link. An empty or
// malformed number gives 0, as a link the kernel never writes.
bool socketInodeFromLink(const std::string& link, uint64_t& inode);
// The account name of a uid through the reentrant password lookup; false when none.
bool accountNameOfUid(int32_t uid, std::string& name);
