// bundletool: the release side of signature bundles. It writes bundles with the daemon's own
// writer (so the scramble keys and the chunking are the daemon's), signs them with a signing
// key and its record certified by the master key, checks them as the daemon does, and makes
// and applies patches.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/TextEncoding.h"
#include "signatures/BundleKeys.h"
#include "signatures/BundlePatch.h"
#include "signatures/BundleTools.h"
#include "signatures/SignatureBundle.h"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
// Any command returning this makes main() print the usage text; kFailed does not.
constexpr int kUsage = 2;

const char* const kUsageText =
    "usage: bundletool <command> [options]\n"
    "  create BUNDLE FTS FV1 FV2 [NAME=FILE]...   new unsigned bundle\n"
    "  add IN OUT NAME=FILE...                    OUT: IN's entries, then the new ones (unsigned)\n"
    "  sign IN OUT SIGNING_KEY.pem KEY_RECORD      OUT: IN's entries, signed\n"
    "  resign OLD NEW FTS FV1 FV2 SIGNING_KEY.pem KEY_RECORD\n"
    "  verify BUNDLE                               check as the daemon does; lists the entries\n"
    "  peek BUNDLE                                 prints fts fv1 fv2\n"
    "  extract BUNDLE NAME OUT                     writes one entry to a file\n"
    "  mkpatch OLD NEW PATCH [--mode 1|2]          patch from OLD to NEW (both signed)\n"
    "  applypatch BUNDLE PATCH                     patches BUNDLE in place\n"
    "  compare OLD NEW FIRST TAIL                  byte comparison inside [FIRST, size - TAIL)\n"
    "options: --master DER   master public key (default: the installed one)\n"
    "         --goal TAG     expected goal of the signing-key record (default AVSG)\n"
    "         --unsigned     accept unsigned input bundles (checked by their checksum)\n"
    "KEY_RECORD: goal \"AVSG\" (4 bytes), expiry (LE32), P (LE32), the signing public key as DER\n"
    "SubjectPublicKeyInfo (P bytes), Q (LE32), and Q bytes of\n"
    "  openssl dgst -sha1 -sign master.pem  over goal, expiry and the DER key.\n";

// The command line after the command name. Positional arguments keep their order in args, and
// options may stand anywhere among them. An empty master leaves the bundle's own key path in
// place, and mode matters to mkpatch alone.
struct Options {
  std::string master;
  std::string goal = SignatureBundle::kDefaultGoal;
  bool acceptUnsigned = false;
  int mode = 2;
  std::vector<std::string> args;
};

// Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0, so "010" is 8. value is
// written only on success.
bool parseNumber(const std::string& text, uint32_t& value) {
  char* end = nullptr;
  // strtoull() reports overflow through errno and never clears it, so an old error would otherwise
  // reject a good number.
  errno = 0;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
  // Empty text needs its own test because there *end is already the terminator. "12x" stops at the
  // x, "4294967296" is one past the 32-bit range, and "-1" wraps to the largest 64-bit value and
  // fails the same range check.
  if (text.empty() || *end != '\0' || errno != 0 || parsed > 0xFFFFFFFFull) return false;
  value = static_cast<uint32_t>(parsed);
  return true;
}

// For the bundle calls that take wide paths. addFile(), extractEntry() and setMasterKeyPath() get
// the narrow string as it was typed.
std::wstring wide(const std::string& path) { return fromUtf8(path); }

// Has to run before open(), as openInput() does. signatureRequired is the command's wish and
// --unsigned overrides it: verify asks for true and gets false with the option, while add and sign
// ask for false either way.
void configure(SignatureBundle& bundle, const Options& options, bool signatureRequired) {
  if (!options.master.empty()) bundle.setMasterKeyPath(options.master);
  bundle.setKeyGoal(options.goal);
  bundle.setSignatureRequired(signatureRequired && !options.acceptUnsigned);
}

bool openInput(SignatureBundle& bundle, const std::string& path, const Options& options, bool signatureRequired) {
  configure(bundle, options, signatureRequired);
  if (bundle.open(wide(path))) return true;
  std::fprintf(stderr, "bundletool: %s is not a valid bundle\n", path.c_str());
  return false;
}

bool addSpecs(SignatureBundle& out, const std::vector<std::string>& specs) {
  for (const auto& spec : specs) {
    // Splits at the first equals sign, so a file name may contain one but an entry name may not:
    // "a=b=c" adds file "b=c" as entry "a". An empty entry name is refused.
    const size_t equals = spec.find('=');
    if (equals == std::string::npos || equals == 0) {
      std::fprintf(stderr, "bundletool: expected NAME=FILE, got %s\n", spec.c_str());
      return false;
    }
    const std::string name = spec.substr(0, equals);
    const std::string file = spec.substr(equals + 1);
    if (!out.addFile(file, name)) {
      std::fprintf(stderr, "bundletool: could not add %s from %s\n", name.c_str(), file.c_str());
      return false;
    }
  }
  return true;
}

// Copies in the order entryNames() gives and stops at the first failure; entries already copied
// stay in out.
bool copyAll(SignatureBundle& in, SignatureBundle& out) {
  for (const auto& name : in.entryNames()) {
    BundleEntryStream* stream = in.openEntry(name);
    const bool copied = stream && out.copyEntry(in, stream, name);
    // Closed before the result is looked at, so a failed copy does not leave the stream open.
    if (stream) in.closeEntry(stream);
    if (!copied) {
      std::fprintf(stderr, "bundletool: could not copy %s\n", name.c_str());
      return false;
    }
  }
  return true;
}

bool readKeyRecord(const std::string& path, std::vector<uint8_t>& record) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  // Room for one byte more than allowed: a file that is too long fills it and is refused by the
  // size check below, where a buffer of the exact capacity would cut the file silently.
  record.resize(SignatureBundle::kSignatureBlockCapacity + 1);
  record.resize(std::fread(record.data(), 1, record.size(), file));
  std::fclose(file);
  return !record.empty() && record.size() <= SignatureBundle::kSignatureBlockCapacity;
}

// Fills key and record only for the caller to pass on. The record is checked here for size alone;
// its goal, expiry and certificate are not looked at.
bool loadSigner(const std::string& keyPath, const std::string& recordPath, EvpKey& key, std::vector<uint8_t>& record) {
  key = loadPrivateKeyPem(keyPath);
  if (!key) {
    std::fprintf(stderr, "bundletool: %s holds no RSA private key\n", keyPath.c_str());
    return false;
  }
  if (!readKeyRecord(recordPath, record)) {
    std::fprintf(stderr, "bundletool: could not read the key record %s\n", recordPath.c_str());
    return false;
  }
  return true;
}

int create(const Options& o) {
  uint32_t words[3];
  // The path and three numbers are required; NAME=FILE arguments are optional, so a bundle without
  // entries can be made.
  if (o.args.size() < 4 || !parseNumber(o.args[1], words[0]) || !parseNumber(o.args[2], words[1]) ||
      !parseNumber(o.args[3], words[2]))
    return kUsage;
  SignatureBundle out;
  if (!out.create(wide(o.args[0]), words[0], words[1], words[2])) {
    std::fprintf(stderr, "bundletool: could not create %s\n", o.args[0].c_str());
    return kFailed;
  }
  const bool added = addSpecs(out, std::vector<std::string>(o.args.begin() + 4, o.args.end()));
  // close() stands first so that it runs even when adding failed; the other way round, && would
  // skip it.
  return out.close() && added ? kOk : kFailed;
}

// Rewrites IN into OUT with the same header words, optionally signing and adding entries.
int rewrite(const Options& o, const std::string& in, const std::string& outPath, const std::vector<std::string>& specs,
            EVP_PKEY* key, const std::vector<uint8_t>& record) {
  SignatureBundle source;
  // No signature is demanded of the source, because sign must be able to take a bundle that has
  // none yet.
  if (!openInput(source, in, o, false)) return kFailed;
  uint32_t fts = 0, fv1 = 0, fv2 = 0;
  source.headerWords(&fts, &fv1, &fv2);
  SignatureBundle out;
  if (!out.create(wide(outPath), fts, fv1, fv2)) return kFailed;
  // The key is set before any entry is written. add passes a null key, which skips this and leaves
  // the output unsigned.
  if (key && !out.setSigningKey(key, record.data(), record.size())) return kFailed;
  // Old entries go first and new ones after them; nothing is added once a copy has failed.
  const bool written = copyAll(source, out) && addSpecs(out, specs);
  return out.close() && written ? kOk : kFailed;
}

int verify(const Options& o) {
  if (o.args.size() != 1) return kUsage;
  SignatureBundle bundle;
  if (!openInput(bundle, o.args[0], o, true)) return kFailed;
  uint32_t fts = 0, fv1 = 0, fv2 = 0;
  bundle.headerWords(&fts, &fv1, &fv2);
  // Signed or unsigned is told by whether the signature block holds any bytes, so unsigned can
  // appear only for input that open() accepted without a signature.
  std::printf("valid: fts %u fv1 0x%08x fv2 0x%08x, %s\n", fts, fv1, fv2,
              bundle.signatureBlockBytes().empty() ? "unsigned" : "signed");
  for (const auto& name : bundle.entryNames()) {
    BundleEntryStream* stream = bundle.openEntry(name);
    // An entry that cannot be opened is still listed, with -1 as its size.
    std::printf("%12lld %s\n", stream ? static_cast<long long>(stream->size) : -1LL, name.c_str());
    if (stream) bundle.closeEntry(stream);
  }
  return kOk;
}

// Each command checks its argument count before it opens a file, so a usage error leaves the disk
// untouched. An unknown command falls through to kUsage.
int run(const std::string& command, Options& o) {
  if (command == "create") return create(o);
  if (command == "add") {
    // IN, OUT and at least one NAME=FILE.
    if (o.args.size() < 3) return kUsage;
    return rewrite(o, o.args[0], o.args[1], std::vector<std::string>(o.args.begin() + 2, o.args.end()), nullptr, {});
  }
  if (command == "sign") {
    if (o.args.size() != 4) return kUsage;
    EvpKey key;
    std::vector<uint8_t> record;
    if (!loadSigner(o.args[2], o.args[3], key, record)) return kFailed;
    // Signing is a rewrite with no new entries. rewrite() only borrows the key; the EvpKey here
    // must outlive the call.
    return rewrite(o, o.args[0], o.args[1], {}, key.get(), record);
  }
  if (command == "resign") {
    uint32_t words[3];
    if (o.args.size() != 7 || !parseNumber(o.args[2], words[0]) || !parseNumber(o.args[3], words[1]) ||
        !parseNumber(o.args[4], words[2]))
      return kUsage;
    EvpKey key;
    std::vector<uint8_t> record;
    if (!loadSigner(o.args[5], o.args[6], key, record)) return kFailed;
    // Unlike sign, the header words come from the command line instead of the old bundle. The
    // --master, --goal and --unsigned options are not passed on to this call.
    return resignBundle(wide(o.args[0]), wide(o.args[1]), words[0], words[1], words[2], key.get(), record.data(),
                        record.size())
               ? kOk
               : kFailed;
  }
  if (command == "verify") return verify(o);
  if (command == "peek") {
    if (o.args.size() != 1) return kUsage;
    uint32_t fts = 0, fv1 = 0, fv2 = 0;
    // Reads the header without opening the bundle through openInput(), so no master key, goal or
    // signature setting plays a part.
    if (!SignatureBundle::peekHeader(wide(o.args[0]), &fts, &fv1, &fv2)) {
      std::fprintf(stderr, "bundletool: %s has no bundle header\n", o.args[0].c_str());
      return kFailed;
    }
    std::printf("%u %u %u\n", fts, fv1, fv2);
    return kOk;
  }
  if (command == "extract") {
    if (o.args.size() != 3) return kUsage;
    SignatureBundle bundle;
    if (!openInput(bundle, o.args[0], o, true)) return kFailed;
    // The order is turned round: the command line has NAME before OUT, extractEntry() wants the
    // output path first.
    return bundle.extractEntry(o.args[2], o.args[1]) ? kOk : kFailed;
  }
  if (command == "mkpatch") {
    if (o.args.size() != 3) return kUsage;
    SignatureBundle oldBundle, newBundle;
    if (!openInput(oldBundle, o.args[0], o, true) || !openInput(newBundle, o.args[1], o, true)) return kFailed;
    // The deltas are made in the patch's own directory.
    const std::string patch = o.args[2];
    const size_t slash = patch.rfind('/');
    // The slash is kept: "out/p.bin" gives "out/", and a bare "p.bin" gives "./".
    const std::string work = slash == std::string::npos ? "./" : patch.substr(0, slash + 1);
    return buildPatchBundle(oldBundle, o.mode, newBundle, wide(patch), wide(work)) ? kOk : kFailed;
  }
  if (command == "applypatch") {
    if (o.args.size() != 2) return kUsage;
    SignatureBundle bundle;
    if (!openInput(bundle, o.args[0], o, true)) return kFailed;
    if (!bundle.applyPatch(wide(o.args[1]))) {
      std::fprintf(stderr, "bundletool: the patch was not applied\n");
      return kFailed;
    }
    return kOk;
  }
  if (command == "compare") {
    uint32_t first = 0, tail = 0;
    if (o.args.size() != 4 || !parseNumber(o.args[2], first) || !parseNumber(o.args[3], tail)) return kUsage;
    // Works on the two paths directly, without opening either as a bundle; exit status 0 means the
    // comparison succeeded.
    return compareBundleFiles(wide(o.args[0]), wide(o.args[1]), first, tail) ? kOk : kFailed;
  }
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  Options options;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but stands last fails the i + 1 test and becomes a positional
    // argument. "verify b --goal" thus has two arguments and ends in the usage text. Of repeated
    // options the last one counts.
    if ((arg == "--master" || arg == "--goal" || arg == "--mode") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--master")
        options.master = value;
      else if (arg == "--goal")
        options.goal = value;
      else
        options.mode = std::atoi(value.c_str());
    } else if (arg == "--unsigned") {
      options.acceptUnsigned = true;
    } else {
      options.args.push_back(arg);
    }
  }
  const int result = run(argv[1], options);
  if (result == kUsage) std::fputs(kUsageText, stderr);
  return result;
}
