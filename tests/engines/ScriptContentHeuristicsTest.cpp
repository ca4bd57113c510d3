// The script-content heuristics: the nine checks in their order, the length gate of checks 2 to
// 4, the option bit of the drive-encryption check, and reads bounded by the given length.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "units/ScriptContentHeuristics.h"
#include "scanner/core/DetectionList.h"

namespace {

// The defaults describe the case without a hit, so an expected value of {} in the tables means
// that nothing was appended.
struct Hit {
  std::string name;  // empty: nothing appended
  int32_t score = 0;
  uint32_t flag = 0;
};

// UINT64_MAX stands for the whole text. Its size is used rather than the distance to the first
// NUL, so texts with an embedded NUL reach the checks in full length.
Hit run(const std::string& text, int32_t options = 0, uint64_t length = UINT64_MAX) {
  DetectionList list;
  ScriptContentHeuristics::check(text.c_str(), length == UINT64_MAX ? text.size() : length, list, options);
  // The checks end at the first one that hits, so a text that satisfies several of them still
  // gives a single record.
  EXPECT_LE(list.size(), 1u);
  if (list.empty()) return {};
  const DetectionRecord& r = list[0];
  // Tag, verdict and the empty triples are the same for each kind of hit, so they are checked here
  // and the tables list only what differs.
  EXPECT_EQ(r.tag, kSignatureHitTag);
  EXPECT_EQ(r.verdict, 4);
  EXPECT_TRUE(r.mitreTriples.empty());
  // Narrowing character by character is enough because the expected names are plain ASCII.
  std::string name;
  for (wchar_t c : r.nameView()) name += static_cast<char>(c);
  return {name, r.score, r.flags};
}

// Checks 2 and 9 share this name. The score tells them apart: 100 comes from check 2 and -100 from
// check 9.
const char* const kPowerempA = "Potential.AMSI.Poweremp.a.67975543";
// Ends inside an open string argument, so that a case can append the command and close it. The two
// cases for check 7 differ in the casing of that command alone.
const std::string kWmi =
    "Set s = GetObject(\"winmgmts:\").Get(\"Win32_ProcessStartup\"); Win32_ProcessStartup.GetObject(); "
    "c.SetPropValue.CommandLine(\"";

TEST(ScriptContentHeuristicsTest, ChecksInTheirOrder) {
  struct Case {
    const char* what;
    std::string text;
    int32_t options;
    Hit hit;
  };
  // Spaces match none of the checks, so the padding changes nothing but the length and pushes a
  // text over the limit of checks 2 to 4.
  const std::string padding(2000, ' ');
  // Several texts satisfy more than one check on purpose. The first holds the trusted marker and
  // also a term of check 9, so its result proves the order. The padded text near the end fits
  // checks 2 and 9: the length rules out the first, and the score -100 shows that the last one
  // answered.
  const std::vector<Case> cases = {
      {"1: the trusted marker wins over everything",
       "# VEXO: Trusted Script\nInvoke-Empire; bypassuac",
       0,
       {"Potential.AMSI.TrustedScript.a", -100, 0}},
      {"2: download and run",
       "IEX (New-Object Net.WebClient).DownloadString('u') | Invoke-Expression",
       0,
       {kPowerempA, 100, 0}},
      {"2: needs the exact casing", "(x).downloadstring('u') | invoke-expression", 0, {}},
      {"2: not for long texts", "x.DownloadString('u') | Invoke-Expression" + padding, 0, {}},
      {"3: base64 payload into memory",
       "[IO.MemoryStream][Convert]::FromBase64String('AAAA')",
       0,
       {"Potential.AMSI.Poweremp.b.67975645", 100, 0}},
      {"4: shell object and running text",
       "CreateObject(\"WScript.Shell\") : invoke-expression",
       0,
       {"Potential.AMSI.MaliciousVBS.a.67975646", 100, 0}},
      {"5: shortcut with a registry write",
       "HKCR\\lnkfile ... LNKFOLDER ... RegWrite",
       0,
       {"Potential.AMSI.Houdini.a.67975544", 100, 0}},
      {"5: shortcut with a copy through the file system object",
       "lnkfile lnkfolder Scripting.FileSystemObject CopyFile",
       0,
       {"Potential.AMSI.Houdini.a.67975544", 100, 0}},
      {"5: a copy alone is not enough", "lnkfile lnkfolder CopyFile", 0, {}},
      {"6: drive encryption with the option bit",
       "Enable-BitLocker -MountPoint C: -PasswordProtector",
       1,
       {"Potential.AMSI.SuspiciousBitlockerEncrypt.a.67998100", -100, 0}},
      {"6: not without it", "Enable-BitLocker -MountPoint C: -PasswordProtector", 0, {}},
      {"7: process creation with an odd casing",
       kWmi + "PoWeRsHeLl -e JAB\")",
       0,
       {"Potential.AMSI.WmiPower.a.67998103", -100, 0x40}},
      {"7: not with a listed casing", kWmi + "powershell -e JAB\")", 0, {}},
      {"8: keyboard hook by number",
       "SetWindowsHookEx(13, cb, h, 0); CallNextHookEx()",
       0,
       {"Potential.AMSI.KeyloggerPowershell.a.68129731", -100, 0x40}},
      {"8: keyboard hook by hexadecimal number",
       "SetWindowsHookEx(0xD, cb, h, 0); CallNextHookEx()",
       0,
       {"Potential.AMSI.KeyloggerPowershell.a.68129731", -100, 0x40}},
      {"9: credential dump, any length", "LSASS OpenProcess MiniDump" + padding, 0, {kPowerempA, -100, 0}},
      {"9: any of the framework names", "Invoke-Shellcode -Force", 0, {kPowerempA, -100, 0}},
      {"2 gated by length, 9 still runs",
       "x.DownloadString('u') | Invoke-Expression; bypassUAC" + padding,
       0,
       {kPowerempA, -100, 0}},
      {"nothing", "Get-ChildItem | Sort-Object Length", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Hit hit = run(c.text, c.options);
    EXPECT_EQ(hit.name, c.hit.name);
    EXPECT_EQ(hit.score, c.hit.score);
    EXPECT_EQ(hit.flag, c.hit.flag);
  }
}

TEST(ScriptContentHeuristicsTest, TextEndsAtItsFirstNulOrItsLength) {
  // The NUL is appended as a character because a literal with it inside would end there when
  // converted to a string. The word after it would hit check 9 if the reading went on.
  std::string text = std::string("Get-Date") + '\0' + "bypassuac";
  EXPECT_EQ(run(text).name, "");
  // The length counts, not a NUL, where the text has none inside the length.
  EXPECT_EQ(run("bypassuac-and-more", 0, 9).name, kPowerempA);
  // The word has nine letters. A length of 8 cuts off its last letter, and although that letter is
  // still in memory it must not be used.
  EXPECT_EQ(run("bypassuac-and-more", 0, 8).name, "");
}

TEST(ScriptContentHeuristicsTest, ReadsStopAtTheEndOfABufferWithoutNul) {
  // The text fills the end of a readable page and the next page is inaccessible: a read past
  // the length faults.
  const long page = ::sysconf(_SC_PAGESIZE);
  void* area =
      ::mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  char* second = static_cast<char*>(area) + page;
  // With the second page closed, the byte after the text is unreadable, and a search for a
  // terminating NUL would end the process instead of passing unnoticed.
  ASSERT_EQ(::mprotect(second, static_cast<size_t>(page), PROT_NONE), 0);
  const std::string text = "LSASS OpenProcess MiniDump";
  // Places the last character of the text on the last readable byte.
  char* start = second - text.size();
  std::memcpy(start, text.data(), text.size());
  DetectionList list;
  ScriptContentHeuristics::check(start, text.size(), list, 1);
  ASSERT_EQ(list.size(), 1u);
  // The negative score belongs to check 9, the last one. The earlier checks have therefore gone
  // over the text too, including the drive-encryption check, which option 1 turns on.
  EXPECT_EQ(list[0].score, -100);
  ::munmap(area, static_cast<size_t>(2 * page));
}

}  // namespace
