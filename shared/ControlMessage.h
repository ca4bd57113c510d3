// The one record that crosses the control socket between the daemon (x86-64) and the control
// client (i386). Both programs include this header; the layout is fixed byte for byte by explicit
// alignment and checked below in whichever ABI compiles it, because i386 aligns 64-bit integers
// to 4 and would otherwise move every field after the first uint64.
#pragma once

#include <cstddef>
#include <cstdint>

// Fixes the binary form of the messages exchanged over a local socket: a one-byte type, seven
// reserved bytes, then a union of request and reply bodies. A sender sets the type and fills the
// matching union member; the reader has to choose the member from the type, because the union
// carries no tag of its own. A record has room for one list row at a time. Its size is constant
// whatever the body, and comes from the package row, the largest one: 8 + 1058832 = 1058840 bytes.
// The assertions stop the build when a field moves, and isControlRequest sorts request types from
// other values.
inline constexpr std::size_t kControlMessageSize = 1058840;
// The 8 bytes taken off are the type byte and the seven reserved bytes, which leaves 1058832 for
// the body.
inline constexpr std::size_t kControlPayloadSize = kControlMessageSize - 8;
// Client and daemon have to agree on this path, so a change takes effect only once both programs
// are rebuilt.
inline constexpr char kControlSocketPath[] = "/tmp/VLCcSvcSocket";

// Requests are even; each reply is its request plus one.
enum ControlCommand : std::uint8_t {
  // These values travel in the type byte, so existing ones must keep their numbers. Zero is a real
  // command here: a zero-filled record reads as a manual scan request, not as an empty message.
  kManualScanRequest = 0,
  kManualScanReply = 1,
  kPasswordResetRequest = 4,
  kPasswordResetReply = 5,
  kVersionRequest = 8,
  kVersionReply = 9,
  kBundleHeaderRequest = 10,
  kBundleHeaderReply = 11,
  kSignatureCountRequest = 12,
  kSignatureCountReply = 13,
  kStatusRequest = 14,
  kStatusReply = 15,
  kDeviceEventRequest = 16,
  kDeviceEventReply = 17,
  // From here on only the requests are named. Their replies follow the plus-one rule without an
  // enumerator, so a process row comes back as type 19 and a package row as type 39. Odd values in
  // this range therefore must not be given to new requests.
  kListProcessesRequest = 18,
  kListUsersRequest = 20,
  kListGroupsRequest = 22,
  kListCrontabsRequest = 24,
  kListAnacronJobsRequest = 26,
  kListKernelModulesRequest = 28,
  kListConnectionsRequest = 30,
  kListListeningPortsRequest = 32,
  kListAutorunsRequest = 34,
  kListServicesRequest = 36,
  kListPackagesRequest = 38,
};

// Scan result codes carried per file in a ScanProgressReply.
enum ScanFileResult : std::int32_t {
  // Zero is also what an untouched, zero-filled record holds, so a result means something only
  // after the sender has set it.
  kScanResultClean = 0,
  kScanResultNotScanned = 1,
  kScanResultInfected = 2,
  kScanResultUnauthorized = 3,
};

// Neither state is zero, so a zero-filled reply can be told apart from a file report and from the
// end of a scan.
enum ScanProgressState : std::int32_t {
  kScanStateFile = 1,
  kScanStateEnd = 3,
};

// This and kListTextSize set the size of the rows below. One name array takes 256 * 2048 = 524288
// bytes, and a change to either constant shifts the fields behind such arrays and breaks the
// offset assertions.
inline constexpr int kListMaxNames = 256;
inline constexpr int kListTextSize = 2048;

// Payloads. Each struct starts at record offset 8; the comments give record offsets.

struct ManualScanRequest {
  // The text fields have a fixed size, so a short path still takes all 4096 bytes and userName
  // stays at 8 + 4096 = 4104.
  char path[4096];      // 8
  char userName[1024];  // 4104
  std::int32_t pid;     // 5128
};

// Both int32 codes come before the path, and the running totals sit around the malware name. The
// enum types above are not used for the fields themselves: state and result are plain int32, so a
// reader can meet values that the enums don't name.
struct ScanProgressReply {
  std::int32_t state;          // 8
  std::int32_t result;         // 12
  char path[4096];             // 16
  std::int32_t totalScanned;   // 4112
  // The length of 4088 keeps the next int32 on a 4-byte boundary without padding: 4116 + 4088 =
  // 8204.
  char malwareName[4088];      // 4116
  std::int32_t percent;        // 8204
  std::int32_t totalInfected;  // 8208
  // What the final action of a detection did not do as the settings asked (a quarantine copy
  // that failed, a file left in place), NUL-terminated; empty when it did. Readers that
  // don't know it find zeros.
  char actionNote[1024];  // 8212
};

// The pid comes first, which puts the password at 12. Both fields then fit without padding, as
// 4096 is a multiple of 4.
struct PasswordResetRequest {
  std::int32_t pid;     // 8
  char password[4096];  // 12
};

struct PasswordResetReply {
  std::int32_t result;  // 8
};

// Four separate int32 parts at 8, 12, 16 and 20. A reader compares them one by one from the first,
// not as text.
struct VersionReply {
  std::int32_t version[4];  // 8
};

// The leading ok field lets a reply say whether the three values after it are filled in; they are
// unsigned, unlike most numbers in these records.
struct BundleHeaderReply {
  std::int32_t ok;               // 8
  std::uint32_t bundleTime;      // 12
  std::uint32_t bundleVersion1;  // 16
  std::uint32_t bundleVersion2;  // 20
};

struct SignatureCountReply {
  std::int32_t count;  // 8
};

// Bits of StatusReply::managed.
constexpr std::int32_t kStatusManaged = 1;               // the management connection is up
// Each of these constants is a single bit, so several conditions can be reported together. For
// example, a managed daemon whose bundle is not in service and whose guard is not vetting gives 1
// + 2 + 16 = 19. Test with a bitwise and, not with equality.
constexpr std::int32_t kStatusSignaturesNotCurrent = 2;  // the installed bundle is not in service
constexpr std::int32_t kStatusNoSignatures = 4;          // no signatures at all: nothing is scanned
// The value skips 8, and kStatusDataDirectoryFull below skips 32. A new bit must not reuse one of
// the values already given here, since both programs read the same word.
constexpr std::int32_t kStatusGuardNotVetting = 16;      // the guard runs but lets opens through unscanned
// A bit of its own, apart from the low ones: the data directory's file system is full.
constexpr std::int32_t kStatusDataDirectoryFull = 64;

// The counter sits after the 64-byte address, at 24 + 64 = 88, and has a meaning only together
// with its bit in managed.
struct StatusReply {
  std::int32_t managed;               // 8: the kStatus bits above
  std::int32_t serviceUptime;         // 12
  std::int32_t systemUptime;          // 16
  std::int32_t configTimeStamp;       // 20
  char serverAddress[64];             // 24
  std::uint32_t guardOpensNotVetted;  // 88: opens let through unscanned while kStatusGuardNotVetting
};

// One shape serves both the request and the reply, so the result field keeps its place in the
// request even though it is not read there.
struct DeviceEventPayload {
  std::int32_t result;                 // 8: reply only; not read in the request
  // The text takes all that is left of the payload: 1058832 - 4 = 1058828 bytes, ending exactly
  // where the record ends. It follows the payload size by itself if that constant changes.
  char json[kControlPayloadSize - 4];  // 12
};

// The list commands have one request body between them; which list is wanted comes from the
// message type alone. A single byte needs no alignment, so it looks the same in both ABIs.
struct ListRequest {
  std::uint8_t all;  // 8
};

// Like the other list rows, it ends with total and state, after the data of the row. Their offsets
// differ from row to row, so they can't be read before the row type is known: here they are at
// 8208 and 8212, in a crontab row at 4124 and 4128.
struct ProcessRow {
  std::int32_t pid;                      // 8
  std::int32_t ppid;                     // 12
  char userName[kListTextSize];          // 16
  char commandLine[kListTextSize];       // 2064
  char workingDirectory[kListTextSize];  // 4112
  char executablePath[kListTextSize];    // 6160
  std::int32_t total;                    // 8208
  std::int32_t state;                    // 8212
};

// The two ids stand between the text fields, so fullName starts at 2064 and not at 2056.
struct UserRow {
  char name[kListTextSize];           // 8
  std::int32_t uid;                   // 2056
  std::int32_t gid;                   // 2060
  char fullName[kListTextSize];       // 2064
  char homeDirectory[kListTextSize];  // 4112
  char shell[kListTextSize];          // 6160
  std::int32_t total;                 // 8208
  std::int32_t state;                 // 8212
};

// The member table has 256 slots whatever the group size, and memberCount comes after it at 2060 +
// 524288 = 526348. The count is a plain int32 that can hold more than 256, so a loop over members
// has to stay below kListMaxNames as well.
struct GroupRow {
  char name[kListTextSize];                    // 8
  std::int32_t gid;                            // 2056
  char members[kListMaxNames][kListTextSize];  // 2060
  std::int32_t memberCount;                    // 526348
  std::int32_t total;                          // 526352
  std::int32_t state;                          // 526356
};

// The five schedule fields are numbers, not the text of the crontab line. Together they take 20
// bytes, which puts the command at 2056 + 20 = 2076.
struct CrontabRow {
  char userName[kListTextSize];  // 8
  std::int32_t minute;           // 2056
  std::int32_t hour;             // 2060
  std::int32_t dayOfMonth;       // 2064
  std::int32_t month;            // 2068
  std::int32_t dayOfWeek;        // 2072
  char command[kListTextSize];   // 2076
  std::int32_t total;            // 4124
  std::int32_t state;            // 4128
};

// The schedule is a period and a delay instead of the crontab's five fields, so the two job kinds
// can't share a row.
struct AnacronRow {
  std::int32_t periodDays;            // 8
  std::int32_t delayMinutes;          // 12
  char jobIdentifier[kListTextSize];  // 16
  char command[kListTextSize];        // 2064
  std::int32_t total;                 // 4112
  std::int32_t state;                 // 4116
};

// Holds the names of dependent modules in the same kind of 256-slot table as a group's members,
// with usedByCount as its length. The count does not follow the table directly: stateText lies
// between them, so the count is at 526352 + 2048 = 528400.
struct KernelModuleRow {
  char name[kListTextSize];                   // 8
  std::int32_t size;                          // 2056
  std::int32_t referenceCount;                // 2060
  char usedBy[kListMaxNames][kListTextSize];  // 2064
  char stateText[kListTextSize];              // 526352
  std::int32_t usedByCount;                   // 528400
  // Fills the gap from 528404 to 528408, the next multiple of 8. Written out, it puts the address
  // at the same place even where a 64-bit integer needs only 4-byte alignment.
  std::uint8_t pad[4];                        // 528404
  // The alignas also raises the alignment of the whole row to 8, so its size is rounded the same
  // way in both ABIs. The row is 528416 bytes long, a multiple of 8, and gets no hidden tail.
  alignas(8) std::uint64_t loadAddress;       // 528408
  std::int32_t total;                         // 528416
  std::int32_t state;                         // 528420
};

// The text lengths are not multiples of 4, so the gaps are named as pad fields. The two addresses
// end at 8 + 46 + 46 = 100, which already suits the ports and needs no filler.
struct ConnectionRow {
  char sourceAddress[46];          // 8
  char destinationAddress[46];     // 54
  std::int32_t sourcePort;         // 100
  std::int32_t destinationPort;    // 104
  char stateText[15];              // 108
  // The state text ends at 108 + 15 = 123; this byte brings pid to 124.
  std::uint8_t pad1;               // 123
  std::int32_t pid;                // 124
  std::int32_t uid;                // 128
  // The uid ends at 132, and these four bytes carry inode to 136, which is 17 * 8.
  std::uint8_t pad2[4];            // 132
  alignas(8) std::uint64_t inode;  // 136
  char protocol[6];                // 144
  char interface[16];              // 150
  char userName[25];               // 166
  // Brings the row to 192, so its 184 bytes are a multiple of 8 and the fields after the union in
  // ConnectionsReply start right behind it.
  std::uint8_t pad3;               // 191
};

// Shorter than a connection row and laid out differently: fields with the same name, such as
// protocol and interface, lie at other offsets. It ends at 88, so the rest of the union up to 192
// carries nothing for a multicast group.
struct MulticastGroupRow {
  char groupAddress[46];    // 8
  std::uint8_t pad1[2];     // 54
  std::int32_t users;       // 56
  char interface[16];       // 60
  char protocol[6];         // 76
  std::uint8_t pad2[2];     // 82
  std::int32_t groupState;  // 84
};

// Carries either a connection or a multicast group. The reader must know which one it has before
// touching the union: protocol, for instance, is at 144 in one and at 76 in the other. The two
// fields behind the union can be read in both cases.
struct ConnectionsReply {
  union {
    ConnectionRow connection;
    MulticastGroupRow group;
  };
  // The larger union member decides this offset: 8 + 184 = 192. A connection row that grows moves
  // both trailing fields.
  std::int32_t connectionState;  // 192
  std::int32_t total;            // 196
};

// Similar to a connection row but with one address and one port, so its offsets are its own. It
// also carries total and state itself, where connections keep them outside the row.
struct ListeningSocketRow {
  char address[46];                // 8
  std::uint8_t pad1[2];            // 54
  std::int32_t port;               // 56
  char stateText[15];              // 60
  std::uint8_t pad2;               // 75
  std::int32_t pid;                // 76
  std::int32_t uid;                // 80
  // Carries the offset from 84 to 88, a multiple of 8, for the inode.
  std::uint8_t pad3[4];            // 84
  alignas(8) std::uint64_t inode;  // 88
  char protocol[6];                // 96
  char interface[16];              // 102
  char userName[25];               // 118
  // The user name ends at 118 + 25 = 143, and this byte puts total on a 4-byte boundary at 144.
  std::uint8_t pad4;               // 143
  std::int32_t total;              // 144
  std::int32_t state;              // 148
};

// Four texts of 2048 bytes and two numbers: total is at 8 + 4 * 2048 = 8200.
struct AutorunRow {
  char command[kListTextSize];      // 8
  char description[kListTextSize];  // 2056
  char filePath[kListTextSize];     // 4104
  char rule[kListTextSize];         // 6152
  std::int32_t total;               // 8200
  std::int32_t state;               // 8204
};

struct ServiceRow {
  char fileName[kListTextSize];        // 8
  char description[kListTextSize];     // 2056
  char executionStart[kListTextSize];  // 4104
  std::int32_t total;                  // 6152
  std::int32_t state;                  // 6156
};

// The largest body, because it holds two name tables, one for dependencies and one for
// configuration files. Each table is followed at once by its count, at 532488 and 1056780. The row
// ends at 1058836 + 4 = 1058840, which is where the size of the whole message comes from.
struct PackageRow {
  char name[kListTextSize];                         // 8
  char version[kListTextSize];                      // 2056
  char description[kListTextSize];                  // 4104
  char architecture[kListTextSize];                 // 6152
  char dependencies[kListMaxNames][kListTextSize];  // 8200
  std::int32_t dependencyCount;                     // 532488
  char configFiles[kListMaxNames][kListTextSize];   // 532492
  std::int32_t configFileCount;                     // 1056780
  char maintainer[kListTextSize];                   // 1056784
  std::int32_t total;                               // 1058832
  std::int32_t state;                               // 1058836
};

// The record takes just over a mebibyte, so local variables and copies of it are costly, above all
// on a thread with a small stack. The alignas gives it 8-byte alignment in both ABIs, which the
// 64-bit fields in the payload rely on.
struct alignas(8) ControlMessage {
  std::uint8_t type;
  // Written out so that the payload starts at 8 by declaration rather than through padding that a
  // compiler would insert.
  std::uint8_t reserved[7];
  union alignas(8) Payload {
    // Spans the entire payload and stands first in the union, so initialising a message with empty
    // braces clears all of its body. Without that, bytes left by an earlier use could be sent
    // along with a short reply.
    std::uint8_t raw[kControlPayloadSize];
    ManualScanRequest manualScan;
    ScanProgressReply scanProgress;
    PasswordResetRequest passwordReset;
    PasswordResetReply passwordResetReply;
    VersionReply version;
    BundleHeaderReply bundleHeader;
    SignatureCountReply signatureCount;
    StatusReply status;
    DeviceEventPayload deviceEvent;
    ListRequest list;
    ProcessRow process;
    UserRow user;
    GroupRow group;
    CrontabRow crontab;
    AnacronRow anacron;
    KernelModuleRow kernelModule;
    ConnectionsReply connections;
    ListeningSocketRow listeningSocket;
    AutorunRow autorun;
    ServiceRow service;
    PackageRow package;
  } payload;
};

// Record offset of a field, as the layout tables give it.
#define VEXO_CONTROL_OFFSET(member) offsetof(ControlMessage, member)

// The raw member makes the struct follow the constant, so this fails when the constant is too
// small for the largest row. A constant that is too large passes here and is caught by the
// PackageRow check further down.
static_assert(sizeof(ControlMessage) == kControlMessageSize);
// On i386 the alignment would be 4 without the alignas specifiers.
static_assert(alignof(ControlMessage) == 8);
static_assert(VEXO_CONTROL_OFFSET(type) == 0);
static_assert(VEXO_CONTROL_OFFSET(payload) == 8);

// From here on each check compares a field with its place in the whole record, so the header is
// already counted. They are evaluated by both builds; a mismatch shows up as a compile error
// rather than as shifted values on the other side of the socket.
static_assert(VEXO_CONTROL_OFFSET(payload.manualScan.path) == 8);
static_assert(VEXO_CONTROL_OFFSET(payload.manualScan.userName) == 4104);
static_assert(VEXO_CONTROL_OFFSET(payload.manualScan.pid) == 5128);

static_assert(VEXO_CONTROL_OFFSET(payload.scanProgress.state) == 8);
static_assert(VEXO_CONTROL_OFFSET(payload.scanProgress.result) == 12);
static_assert(VEXO_CONTROL_OFFSET(payload.scanProgress.path) == 16);
static_assert(VEXO_CONTROL_OFFSET(payload.scanProgress.totalScanned) == 4112);
static_assert(VEXO_CONTROL_OFFSET(payload.scanProgress.malwareName) == 4116);
static_assert(VEXO_CONTROL_OFFSET(payload.scanProgress.percent) == 8204);
static_assert(VEXO_CONTROL_OFFSET(payload.scanProgress.totalInfected) == 8208);
static_assert(VEXO_CONTROL_OFFSET(payload.scanProgress.actionNote) == 8212);

static_assert(VEXO_CONTROL_OFFSET(payload.passwordReset.pid) == 8);
static_assert(VEXO_CONTROL_OFFSET(payload.passwordReset.password) == 12);
static_assert(VEXO_CONTROL_OFFSET(payload.passwordResetReply.result) == 8);

static_assert(VEXO_CONTROL_OFFSET(payload.version.version[0]) == 8);
// Checking the last element as well as the first fixes the width of the elements: 8 + 3 * 4 = 20.
static_assert(VEXO_CONTROL_OFFSET(payload.version.version[3]) == 20);

static_assert(VEXO_CONTROL_OFFSET(payload.bundleHeader.ok) == 8);
static_assert(VEXO_CONTROL_OFFSET(payload.bundleHeader.bundleTime) == 12);
static_assert(VEXO_CONTROL_OFFSET(payload.bundleHeader.bundleVersion1) == 16);
static_assert(VEXO_CONTROL_OFFSET(payload.bundleHeader.bundleVersion2) == 20);

static_assert(VEXO_CONTROL_OFFSET(payload.signatureCount.count) == 8);

static_assert(VEXO_CONTROL_OFFSET(payload.status.managed) == 8);
static_assert(VEXO_CONTROL_OFFSET(payload.status.serviceUptime) == 12);
static_assert(VEXO_CONTROL_OFFSET(payload.status.systemUptime) == 16);
static_assert(VEXO_CONTROL_OFFSET(payload.status.configTimeStamp) == 20);
static_assert(VEXO_CONTROL_OFFSET(payload.status.serverAddress) == 24);
static_assert(VEXO_CONTROL_OFFSET(payload.status.guardOpensNotVetted) == 88);

static_assert(VEXO_CONTROL_OFFSET(payload.deviceEvent.result) == 8);
static_assert(VEXO_CONTROL_OFFSET(payload.deviceEvent.json) == 12);
// Confirms that no padding follows the JSON text, so the body fills the payload exactly.
static_assert(sizeof(DeviceEventPayload) == kControlPayloadSize);

static_assert(VEXO_CONTROL_OFFSET(payload.list.all) == 8);

static_assert(VEXO_CONTROL_OFFSET(payload.process.pid) == 8);
static_assert(VEXO_CONTROL_OFFSET(payload.process.ppid) == 12);
static_assert(VEXO_CONTROL_OFFSET(payload.process.userName) == 16);
static_assert(VEXO_CONTROL_OFFSET(payload.process.commandLine) == 2064);
static_assert(VEXO_CONTROL_OFFSET(payload.process.workingDirectory) == 4112);
static_assert(VEXO_CONTROL_OFFSET(payload.process.executablePath) == 6160);
static_assert(VEXO_CONTROL_OFFSET(payload.process.total) == 8208);
static_assert(VEXO_CONTROL_OFFSET(payload.process.state) == 8212);

static_assert(VEXO_CONTROL_OFFSET(payload.user.name) == 8);
static_assert(VEXO_CONTROL_OFFSET(payload.user.uid) == 2056);
static_assert(VEXO_CONTROL_OFFSET(payload.user.gid) == 2060);
static_assert(VEXO_CONTROL_OFFSET(payload.user.fullName) == 2064);
static_assert(VEXO_CONTROL_OFFSET(payload.user.homeDirectory) == 4112);
static_assert(VEXO_CONTROL_OFFSET(payload.user.shell) == 6160);
static_assert(VEXO_CONTROL_OFFSET(payload.user.total) == 8208);
static_assert(VEXO_CONTROL_OFFSET(payload.user.state) == 8212);

static_assert(VEXO_CONTROL_OFFSET(payload.group.name) == 8);
static_assert(VEXO_CONTROL_OFFSET(payload.group.gid) == 2056);
static_assert(VEXO_CONTROL_OFFSET(payload.group.members) == 2060);
static_assert(VEXO_CONTROL_OFFSET(payload.group.memberCount) == 526348);
static_assert(VEXO_CONTROL_OFFSET(payload.group.total) == 526352);
static_assert(VEXO_CONTROL_OFFSET(payload.group.state) == 526356);

static_assert(VEXO_CONTROL_OFFSET(payload.crontab.userName) == 8);
static_assert(VEXO_CONTROL_OFFSET(payload.crontab.minute) == 2056);
static_assert(VEXO_CONTROL_OFFSET(payload.crontab.hour) == 2060);
static_assert(VEXO_CONTROL_OFFSET(payload.crontab.dayOfMonth) == 2064);
static_assert(VEXO_CONTROL_OFFSET(payload.crontab.month) == 2068);
static_assert(VEXO_CONTROL_OFFSET(payload.crontab.dayOfWeek) == 2072);
static_assert(VEXO_CONTROL_OFFSET(payload.crontab.command) == 2076);
static_assert(VEXO_CONTROL_OFFSET(payload.crontab.total) == 4124);
static_assert(VEXO_CONTROL_OFFSET(payload.crontab.state) == 4128);

static_assert(VEXO_CONTROL_OFFSET(payload.anacron.periodDays) == 8);
static_assert(VEXO_CONTROL_OFFSET(payload.anacron.delayMinutes) == 12);
static_assert(VEXO_CONTROL_OFFSET(payload.anacron.jobIdentifier) == 16);
static_assert(VEXO_CONTROL_OFFSET(payload.anacron.command) == 2064);
static_assert(VEXO_CONTROL_OFFSET(payload.anacron.total) == 4112);
static_assert(VEXO_CONTROL_OFFSET(payload.anacron.state) == 4116);

static_assert(VEXO_CONTROL_OFFSET(payload.kernelModule.name) == 8);
static_assert(VEXO_CONTROL_OFFSET(payload.kernelModule.size) == 2056);
static_assert(VEXO_CONTROL_OFFSET(payload.kernelModule.referenceCount) == 2060);
static_assert(VEXO_CONTROL_OFFSET(payload.kernelModule.usedBy) == 2064);
static_assert(VEXO_CONTROL_OFFSET(payload.kernelModule.stateText) == 526352);
static_assert(VEXO_CONTROL_OFFSET(payload.kernelModule.usedByCount) == 528400);
// One of the three checks on a 64-bit field, along with the two inode ones below. These are the
// places where the two ABIs would most easily drift apart if padding were removed.
static_assert(VEXO_CONTROL_OFFSET(payload.kernelModule.loadAddress) == 528408);
static_assert(VEXO_CONTROL_OFFSET(payload.kernelModule.total) == 528416);
static_assert(VEXO_CONTROL_OFFSET(payload.kernelModule.state) == 528420);

static_assert(VEXO_CONTROL_OFFSET(payload.connections.connection.sourceAddress) == 8);
static_assert(VEXO_CONTROL_OFFSET(payload.connections.connection.destinationAddress) == 54);
static_assert(VEXO_CONTROL_OFFSET(payload.connections.connection.sourcePort) == 100);
static_assert(VEXO_CONTROL_OFFSET(payload.connections.connection.destinationPort) == 104);
static_assert(VEXO_CONTROL_OFFSET(payload.connections.connection.stateText) == 108);
static_assert(VEXO_CONTROL_OFFSET(payload.connections.connection.pid) == 124);
static_assert(VEXO_CONTROL_OFFSET(payload.connections.connection.uid) == 128);
static_assert(VEXO_CONTROL_OFFSET(payload.connections.connection.inode) == 136);
static_assert(VEXO_CONTROL_OFFSET(payload.connections.connection.protocol) == 144);
static_assert(VEXO_CONTROL_OFFSET(payload.connections.connection.interface) == 150);
static_assert(VEXO_CONTROL_OFFSET(payload.connections.connection.userName) == 166);
static_assert(VEXO_CONTROL_OFFSET(payload.connections.group.groupAddress) == 8);
static_assert(VEXO_CONTROL_OFFSET(payload.connections.group.users) == 56);
static_assert(VEXO_CONTROL_OFFSET(payload.connections.group.interface) == 60);
static_assert(VEXO_CONTROL_OFFSET(payload.connections.group.protocol) == 76);
static_assert(VEXO_CONTROL_OFFSET(payload.connections.group.groupState) == 84);
// Guards the size of the union as well as this field, since the offset is where the larger row
// ends.
static_assert(VEXO_CONTROL_OFFSET(payload.connections.connectionState) == 192);
static_assert(VEXO_CONTROL_OFFSET(payload.connections.total) == 196);

static_assert(VEXO_CONTROL_OFFSET(payload.listeningSocket.address) == 8);
static_assert(VEXO_CONTROL_OFFSET(payload.listeningSocket.port) == 56);
static_assert(VEXO_CONTROL_OFFSET(payload.listeningSocket.stateText) == 60);
static_assert(VEXO_CONTROL_OFFSET(payload.listeningSocket.pid) == 76);
static_assert(VEXO_CONTROL_OFFSET(payload.listeningSocket.uid) == 80);
static_assert(VEXO_CONTROL_OFFSET(payload.listeningSocket.inode) == 88);
static_assert(VEXO_CONTROL_OFFSET(payload.listeningSocket.protocol) == 96);
static_assert(VEXO_CONTROL_OFFSET(payload.listeningSocket.interface) == 102);
static_assert(VEXO_CONTROL_OFFSET(payload.listeningSocket.userName) == 118);
static_assert(VEXO_CONTROL_OFFSET(payload.listeningSocket.total) == 144);
static_assert(VEXO_CONTROL_OFFSET(payload.listeningSocket.state) == 148);

static_assert(VEXO_CONTROL_OFFSET(payload.autorun.command) == 8);
static_assert(VEXO_CONTROL_OFFSET(payload.autorun.description) == 2056);
static_assert(VEXO_CONTROL_OFFSET(payload.autorun.filePath) == 4104);
static_assert(VEXO_CONTROL_OFFSET(payload.autorun.rule) == 6152);
static_assert(VEXO_CONTROL_OFFSET(payload.autorun.total) == 8200);
static_assert(VEXO_CONTROL_OFFSET(payload.autorun.state) == 8204);

static_assert(VEXO_CONTROL_OFFSET(payload.service.fileName) == 8);
static_assert(VEXO_CONTROL_OFFSET(payload.service.description) == 2056);
static_assert(VEXO_CONTROL_OFFSET(payload.service.executionStart) == 4104);
static_assert(VEXO_CONTROL_OFFSET(payload.service.total) == 6152);
static_assert(VEXO_CONTROL_OFFSET(payload.service.state) == 6156);

static_assert(VEXO_CONTROL_OFFSET(payload.package.name) == 8);
static_assert(VEXO_CONTROL_OFFSET(payload.package.version) == 2056);
static_assert(VEXO_CONTROL_OFFSET(payload.package.description) == 4104);
static_assert(VEXO_CONTROL_OFFSET(payload.package.architecture) == 6152);
static_assert(VEXO_CONTROL_OFFSET(payload.package.dependencies) == 8200);
static_assert(VEXO_CONTROL_OFFSET(payload.package.dependencyCount) == 532488);
static_assert(VEXO_CONTROL_OFFSET(payload.package.configFiles) == 532492);
static_assert(VEXO_CONTROL_OFFSET(payload.package.configFileCount) == 1056780);
static_assert(VEXO_CONTROL_OFFSET(payload.package.maintainer) == 1056784);
static_assert(VEXO_CONTROL_OFFSET(payload.package.total) == 1058832);
static_assert(VEXO_CONTROL_OFFSET(payload.package.state) == 1058836);
// Ties the size constant to the row it comes from. Raising kControlMessageSize by 8 would still
// satisfy the first size check, because raw grows with it, but it fails here.
static_assert(sizeof(PackageRow) == kControlPayloadSize);

// True when a request type is one the daemon answers.
constexpr bool isControlRequest(unsigned type) {
  // The parameter is wider than the type byte, so an out-of-range value is judged as it is: 256 is
  // refused and not cut down to 0, which would be a manual scan. Replies and the unused even
  // numbers 2 and 6 match no case and also fail the range test below.
  switch (type) {
    case kManualScanRequest:
    case kPasswordResetRequest:
    case kVersionRequest:
    case kBundleHeaderRequest:
    case kSignatureCountRequest:
    case kStatusRequest:
    case kDeviceEventRequest:
      return true;
    default:
      // Covers the list requests without naming them: even values from 18 to 38 pass, while 19, a
      // reply, fails the parity test. A new list command numbered 40 would be refused until the
      // upper bound is moved, and a new request below 18 needs its own case.
      return type >= kListProcessesRequest && type <= kListPackagesRequest && type % 2 == 0;
  }
}
