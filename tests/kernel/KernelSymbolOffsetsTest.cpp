// The build step that turns a kernel's System.map into the offsets of unexported internals from
// printk: run on made-up maps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/ProgramTools.h"
#include "common/TempDir.h"

namespace {

// Runs the offset script on made-up maps and symbol lists and checks the header it generates.
// runStep writes both inputs into a temporary directory, runs the script through the shell and
// brings back its status, the header and the error text. One test checks the arithmetic on a valid
// map; the other checks that refused input gives a nonzero status, an explanation and no header.
const std::string kScript = std::string(VEXO_SOURCE_DIR) + "/kernel/scripts/kernel-symbol-offsets.sh";

struct StepRun {
  int status;
  std::string header;
  std::string errors;
};

StepRun runStep(const TempDir& dir, const std::string& map, const std::string& list) {
  const std::string mapPath = dir.path() + "/System.map";
  const std::string listPath = dir.path() + "/symbols.list";
  const std::string outPath = dir.path() + "/tirn_kernel_symbols.h";
  const std::string errPath = dir.path() + "/errors";
  // The temporary stream closes at the end of the statement, so the map is on disk before the
  // script starts.
  std::ofstream(mapPath) << map;
  std::ofstream(listPath) << list;
  // Clears a header from an earlier run in the same directory, which could otherwise pass for this
  // run's output.
  std::remove(outPath.c_str());
  const std::string command =
      "sh '" + kScript + "' '" + mapPath + "' '" + listPath + "' '" + outPath + "' 2>'" + errPath + "'";
  const int status = runBounded(command);
  return {status, readWholeFile(outPath), readWholeFile(errPath)};
}

// printk sits between the other image symbols, so offsets of both signs occur; per_cpu_thing has a
// small address far outside the image.
const char kMap[] =
    "ffffffff81000000 T _stext\n"
    "ffffffff8163b000 T printk\n"
    "ffffffff811f4e70 T __d_path\n"
    "ffffffff816f0000 T do_truncate\n"
    "ffffffff8121d260 t __lookup_mnt\n"
    "ffffffff8121d260 t __lookup_mnt\n"
    "0000000000012340 D per_cpu_thing\n";

TEST(KernelSymbolOffsets, OffsetsAreDistancesFromPrintk) {
  TempDir dir;
  // The comment line and the spaces after do_truncate must be ignored.
  const StepRun run = runStep(dir, kMap, "# comment\n__d_path\ndo_truncate  \n__lookup_mnt\n");
  ASSERT_EQ(run.status, 0) << run.errors;
  // 0x811f4e70 - 0x8163b000 is -0x446190, or -4481424: the symbol lies below printk.
  EXPECT_NE(run.header.find("#define TIRN_KSYM_OFFSET___d_path (-4481424L)\n"), std::string::npos) << run.header;
  // 0x816f0000 - 0x8163b000 is 0xb5000, or 741376: above printk, so positive.
  EXPECT_NE(run.header.find("#define TIRN_KSYM_OFFSET_do_truncate (741376L)\n"), std::string::npos);
  // The same line twice is one address, not an ambiguity.
  EXPECT_NE(run.header.find("#define TIRN_KSYM_OFFSET___lookup_mnt (-4316576L)\n"), std::string::npos);
  // Link addresses, for parameters whose defaults are addresses in the image.
  EXPECT_NE(run.header.find("#define TIRN_KSYM_ADDRESS_printk 0xffffffff8163b000UL\n"), std::string::npos);
  EXPECT_NE(run.header.find("#define TIRN_KSYM_ADDRESS_do_truncate 0xffffffff816f0000UL\n"), std::string::npos);
}

TEST(KernelSymbolOffsets, TheBuildFailsWithoutWritingAHeader) {
  struct Case {
    const char* name;
    std::string map;
    const char* list;
    // A fragment searched for in the error text, not the whole message.
    const char* message;
  };
  const Case cases[] = {
      {"missing symbol", kMap, "__d_path\ngetname\n", "getname is not in"},
      {"missing printk", "ffffffff811f4e70 T __d_path\n", "__d_path\n", "printk is not in"},
      {"symbol at two addresses", std::string(kMap) + "ffffffff81000010 t __d_path\n", "__d_path\n",
       "__d_path stands at two addresses"},
      {"empty list", kMap, "# nothing\n", "no symbols listed"},
      {"outside the kernel image", kMap, "per_cpu_thing\n", "per_cpu_thing lies too far from printk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const StepRun run = runStep(dir, c.map, c.list);
    EXPECT_NE(run.status, 0);
    // No header may be left behind on failure, not even a partial one that a build could pick up.
    EXPECT_EQ(run.header, "");
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
  }
}

}  // namespace
