// Signature and program updates pushed by the management server: a whole bundle (5002), a patch
// against the installed bundle (5037), either of them behind a descriptor (501), or a program
// to run (5013). None of them replies.
#pragma once

#include "management/ManagementPacket.h"

#include <cstdint>
#include <functional>
#include <string>

class SignatureBundle;

// The steps an update hands off, replaceable by tests; empty members take the service's own.
struct UpdateHooks {
  // Called on every bundle before it is opened (tests name their own master key here).
  std::function<void(SignatureBundle&)> prepareBundle;
  // The service's signature reload.
  std::function<void()> reload;
  // rename(2), the one step that puts a new bundle or program in place.
  std::function<int(const char* from, const char* to)> rename;
  // Runs in the child: replaces it with the program open on fd (fexecve), whose path is given.
  std::function<void(int fd, const std::string& path)> startProgram;
  // The pause between reading a received bundle and comparing it with the installed one.
  int pauseMilliseconds = 250;
};
UpdateHooks& updateHooks();

// The largest bundle, patch or program body taken; longer ones end the connection unread.
constexpr std::int64_t kMaxUpdateBody = 0x7FFFFFFF;

#pragma pack(push, 1)
struct SignatureUpdateDescriptor {
  std::int32_t kind;  // 1 full bundle, 2 patch
  std::uint32_t size;
  char unused[100];
  char signature[100];  // ends at its first zero byte or at the end of the field
};
#pragma pack(pop)
static_assert(sizeof(SignatureUpdateDescriptor) == 208);

// Shared by the update handlers: a log line at a level ("INFO " or "ERROR"); a path in the data
// directory; putting `from` in place of `to` in one rename, so `to` is always the old file or
// the new one, never missing (false, logged, when the rename fails).
void logUpdateLine(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::string inDataDirectory(const wchar_t* name);
bool installUpdateFile(const std::string& from, const std::string& to);

// Installs the received bundle at `path` when it validates and is newer than the installed one.
void applyFullUpdate(const std::wstring& path);
// Applies the received patch at `path` to a copy of the installed bundle and installs the result.
void applyPatchUpdate(const std::wstring& path);

int handleFullUpdatePacket(SSL* tls, ManagementPacketHeader header);
int handlePatchUpdatePacket(SSL* tls, ManagementPacketHeader header);
int handleSignatureUpdatePacket(SSL* tls, ManagementPacketHeader header);

// The goal a signing key must be certified for to sign a program update.
constexpr const char* kProgramUpdateGoal = "PRUP";
// 5013: runs the body only when it is a bundle signed for a program update by a key the master
// key certifies, holding the program as its one entry; anything else is refused and deleted.
int handleExecutePacket(SSL* tls, ManagementPacketHeader header);
