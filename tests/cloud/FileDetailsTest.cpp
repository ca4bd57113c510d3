// The file part of events: which form a file gets, what each form leaves out, and the small
// writers and name tables under it.
#include "cloud/EventDocument.h"
#include "cloud/FileDetails.h"

#include <unistd.h>

#include "common/SilentMountChecks.h"
#include "common/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

// Expected values are compared as whole text, so a member left out, an extra one or a changed
// order fails a case just as a wrong value does. Members stand in alphabetical order at each level
// of the expected strings.
std::string text(const nlohmann::json& json) { return eventJsonText(json); }

// A file that exists for the length of the test.
class ExistingFile {
 public:
  ExistingFile() {
    // mkstemp writes the name it chose over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vexo-file-details-XXXXXX";
    const int fd = mkstemp(pattern);
    // Only the name is needed. The file stays behind, empty, until the destructor removes it.
    if (fd >= 0) close(fd);
    path_ = pattern;
  }
  ~ExistingFile() { unlink(path_.c_str()); }
  // Widens byte by byte, which is right only for ASCII; the pattern and the suffix mkstemp puts in
  // are ASCII.
  std::wstring wide() const { return std::wstring(path_.begin(), path_.end()); }
  const std::string& narrow() const { return path_; }

 private:
  std::string path_;
};

const wchar_t kMissing[] = L"/nonexistent/vexo/evil.bin";

// The base of most cases: a path with nothing on disk behind it and defaults elsewhere, so what a
// case writes beyond the bare short form comes from the fields it sets itself.
FileDetails missing() {
  FileDetails f;
  f.path = kMissing;
  return f;
}

// With a certificate, only the signer name and key length are set, which is exactly what
// kEmptyCertificate2048 spells out. Without one the signature is still written, as {"Chain":[]}.
DigitalSignature signature(SignatureStatus status, SignatureStatusDetail detail, bool withCertificate) {
  DigitalSignature s;
  s.status = status;
  s.statusDetail = detail;
  if (withCertificate) {
    CertificateInfo c;
    c.signerName = L"Signer";
    c.keyLength = 2048;
    s.chain.push_back(c);
  }
  return s;
}

// A certificate is written with all its members, the empty ones too. IssuerUniqeID is the key as
// the writer emits it, and the full certificate golden further down holds the same spelling.
constexpr char kEmptyCertificate2048[] =
    R"({"IssuerName":"","IssuerUniqeID":"","KeyLength":2048,"PublicKey":"","PublicKeyType":"","SerialNumber":"",)"
    R"("SignatureHashAlgorithm":"","SignerName":"Signer","SubjectName":"","SubjectUniqueID":"","ThumbPrint":"",)"
    R"("ValidFrom":"","ValidTo":"","Version":""})";

// Whether a file without hashes is found is asked of its path, links followed as stat follows
// them, but never of a FUSE file system a user serves: events are written on threads that must
// not wait on a user's program. A file on one is not found.
TEST(FileInfoOnUserMounts, FileOnAUsersMountIsNotFoundWithoutAskingIt) {
  // Where such mounts can't be set up the test is skipped with the reason, not failed.
  if (const std::string why = silentMountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir tree;
  std::filesystem::create_directories(tree / "mnt");
  tree.write("plain/file", "x");
  // The link targets are relative to the tree. onto-mount leads into the mount, to-file to a plain
  // file, and dangling to a name that is never created.
  std::filesystem::create_symlink("mnt", tree / "onto-mount");
  std::filesystem::create_symlink("plain/file", tree / "to-file");
  std::filesystem::create_symlink("plain/gone", tree / "dangling");
  // onto-mount/file shows that the mount is noticed behind a link as well, while to-file shows
  // that links elsewhere are still followed to a file that counts as found.
  const struct {
    std::string path;
    bool found;
  } cases[] = {
      {tree / "mnt", false},       {tree / "mnt/file", false}, {tree / "onto-mount/file", false},
      {tree / "plain/file", true}, {tree / "to-file", true},   {tree / "dangling", false},
  };
  // The check gathers the wrong paths into one string instead of asserting on the spot; the loop
  // at the end turns whatever comes back into test failures.
  const std::vector<std::pair<std::string, SilentMountCheck>> checks = {
      {"found or not", [&] {
         std::string failures;
         for (const auto& c : cases) {
           FileDetails file;
           file.path = std::wstring(c.path.begin(), c.path.end());
           // Only the short form has a Status member, so its presence must be the opposite of
           // found. Equal values are the failure: a found file with Status, or one not found
           // without it.
           if (serializeFileInfo(file).contains("Status") == c.found) failures += " " + c.path;
         }
         return failures;
       }}};
  for (const std::string& failure : runBesideSilentMounts({{tree / "mnt", 65534}}, checks)) ADD_FAILURE() << failure;
}

// Path, SignStatus, Status and TargetPath are in every short form; anything else appears only when
// the file has something to say there. TargetPath falls back to the path itself when no link
// target is set.
TEST(FileInfoJson, FileThatIsNotFound) {
  // These pieces serve the cases where no member sorts before Path. Where FileID, Hash or the like
  // comes first, the expected text is spelled out from its start.
  const std::string head = R"({"Path":"/nonexistent/vexo/evil.bin",)";
  const std::string target = R"("TargetPath":"/nonexistent/vexo/evil.bin")";
  const struct {
    const char* what;
    FileDetails in;
    std::string out;
  } cases[] = {
      {"nothing known: the bare short form", missing(),
       R"({"Path":"/nonexistent/vexo/evil.bin","SignStatus":"NotSigned","Status":"FileNotFound",)" + target + "}"},
      {"kind 0",
       [] {
         auto f = missing();
         // Zero is a real kind here and writes a Type. Leaving the field at its default, or
         // setting it to -1, writes none.
         f.kind = 0;
         f.fileIdentity = "fs1:77";
         return f;
       }(),
       R"({"FileID":"fs1:77","Path":"/nonexistent/vexo/evil.bin","SignStatus":"NotSigned","Status":"FileNotFound",)" +
           target + R"(,"Type":"PE"})"},
      {"kind 1",
       [] {
         auto f = missing();
         f.kind = 1;
         return f;
       }(),
       head + R"("SignStatus":"NotSigned","Status":"FileNotFound",)" + target + R"(,"Type":"Symlink"})"},
      {"kind -1",
       [] {
         auto f = missing();
         f.kind = -1;
         return f;
       }(),
       head + R"("SignStatus":"NotSigned","Status":"FileNotFound",)" + target + "}"},
      {"a link target",
       [] {
         auto f = missing();
         f.linkTarget = L"/elsewhere";
         return f;
       }(),
       head + R"("SignStatus":"NotSigned","Status":"FileNotFound","TargetPath":"/elsewhere"})"},
      {"an MD5 alone is no hash worth sending (state 7 keeps the file not found)",
       [] {
         auto f = missing();
         f.hashes.md5 = "aa";
         // Without this state the MD5 would make the file found and bring the full form, as byHash
         // in the next test shows.
         f.state = 7;
         return f;
       }(),
       head + R"("SignStatus":"NotSigned","Status":"FileNotFound",)" + target + "}"},
      {"the SHA-256 brings all three hashes",
       [] {
         auto f = missing();
         // One SHA hash is enough to write the whole Hash object, with the other two as empty
         // strings.
         f.hashes.sha256 = "cc";
         f.state = 7;
         return f;
       }(),
       R"({"Hash":{"MD5":"","SHA1":"","SHA256":"cc"},)"
       R"("Path":"/nonexistent/vexo/evil.bin","SignStatus":"NotSigned","Status":"FileNotFound",)" +
           target + "}"},
      {"members that hold something, and only they",
       [] {
         auto f = missing();
         f.size = 9;
         f.createdTime = 1;
         f.accessedTime = 2;
         // A time of 0 counts as unknown, so ModifiedTime is missing from the expected text while
         // the times 1 and 2 are there.
         f.modifiedTime = 0;
         // A disk name alone brings in the whole partition, its empty ID and zero size included.
         f.partition.diskName = L"sda";
         // This text by itself does not bring in Version. Once another text does, as the file
         // description in the next case, InternalName is written along with it.
         f.version.internalName = L"alone-it-does-not-count";
         return f;
       }(),
       R"({"AccessedTime":2,"CreatedTime":1,"Partition":{"Disk":{"ID":"","Name":"sda"},"ID":"","Size":0,"Type":"Unknown"},)"
       R"("Path":"/nonexistent/vexo/evil.bin","SignStatus":"NotSigned","Size":9,"Status":"FileNotFound",)" +
           target + "}"},
      {"the version counts for its named texts",
       [] {
         auto f = missing();
         f.version.fileDescription = L"Tool";
         return f;
       }(),
       head + R"("SignStatus":"NotSigned","Status":"FileNotFound",)" + target +
           R"(,"Version":{"FileDescription":"Tool","FileVersion":"","InternalName":"","OriginalFileName":"",)"
           R"("Product":{"CompanyName":"","Name":"","Version":""}}})"},
      {"the first signature names the status",
       [] {
         auto f = missing();
         // Status 0 and detail 6 of the first signature give Valid and Empty. The second one's 1
         // and 1 show nowhere, though its empty chain is still listed.
         f.signatures = {signature(0, 6, true), signature(1, 1, false)};
         return f;
       }(),
       R"({"DigitalSignatures":[{"Chain":[)" + std::string(kEmptyCertificate2048) + R"(]},{"Chain":[]}],)" +
           R"("Path":"/nonexistent/vexo/evil.bin","SignStatus":"Valid","SignStatusDetail":"Empty","Status":"FileNotFound",)" +
           target + "}"},
      {"status and detail past their tables",
       [] {
         auto f = missing();
         // The last known values are 3 and 6, so 4 and 7 are one past the end. Both names come out
         // empty, but the members stay; a file without signatures has no SignStatusDetail at all.
         f.signatures = {signature(4, 7, false)};
         return f;
       }(),
       R"({"DigitalSignatures":[{"Chain":[]}],"Path":"/nonexistent/vexo/evil.bin","SignStatus":"","SignStatusDetail":"",)"
       R"("Status":"FileNotFound",)" +
           target + "}"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(serializeFileInfo(c.in)), c.out) << c.what;
}

// The full form writes its members even when they are empty or zero, apart from FileID and Type,
// which are absent while unset. It has neither Status nor SignStatus.
TEST(FileInfoJson, FileThatIsFound) {
  ExistingFile existing;
  const std::string path = existing.narrow();
  FileDetails onDisk;
  onDisk.path = existing.wide();
  // The times are 0 although the file was made a moment ago: the writer asks the disk only whether
  // the path exists and takes the facts from the FileDetails it is given.
  const std::string full =
      R"({"AccessedTime":0,"Attributes":[],"CreatedTime":0,"DigitalSignatures":[],"Hash":{"MD5":"","SHA1":"","SHA256":""},)"
      R"("ModifiedTime":0,"Partition":{"Disk":{"ID":"","Name":""},"ID":"","Size":0,"Type":"Unknown"},"Path":")" +
      path + R"(","Size":0,"TargetPath":")" + path +
      R"(","Version":{"FileDescription":"","FileVersion":"","InternalName":"","OriginalFileName":"",)"
      R"("Product":{"CompanyName":"","Name":"","Version":""}}})";
  EXPECT_EQ(text(serializeFileInfo(onDisk)), full) << "a path that exists, nothing else known";

  // Nothing exists at this path, so the MD5 alone decides for the full form. In the short form an
  // MD5 alone isn't even written.
  FileDetails byHash = missing();
  byHash.hashes.md5 = "aa";
  byHash.kind = 0;
  byHash.signatures = {signature(2, 0, false)};
  byHash.createdTime = 5;
  EXPECT_EQ(text(serializeFileInfo(byHash)),
            R"({"AccessedTime":0,"Attributes":[],"CreatedTime":5,"DigitalSignatures":[{"Chain":[]}],)"
            R"("Hash":{"MD5":"aa","SHA1":"","SHA256":""},"ModifiedTime":0,)"
            R"("Partition":{"Disk":{"ID":"","Name":""},"ID":"","Size":0,"Type":"Unknown"},)"
            R"("Path":"/nonexistent/vexo/evil.bin","Size":0,"TargetPath":"/nonexistent/vexo/evil.bin","Type":"PE",)"
            R"("Version":{"FileDescription":"","FileVersion":"","InternalName":"","OriginalFileName":"",)"
            R"("Product":{"CompanyName":"","Name":"","Version":""}}})")
      << "a known hash makes a missing file found; the full form has no SignStatus";

  // Starts from the path that does exist and adds a hash, so both grounds for being found are
  // present and only the state speaks against them.
  FileDetails notFound = onDisk;
  notFound.state = kFileStateNotFound;
  notFound.hashes.sha1 = "bb";
  EXPECT_EQ(text(serializeFileInfo(notFound)),
            R"({"Hash":{"MD5":"","SHA1":"bb","SHA256":""},"Path":")" + path +
                R"(","SignStatus":"NotSigned","Status":"FileNotFound","TargetPath":")" + path + R"("})")
      << "state 7 wins over an existing path and a known hash";
}

TEST(FileInfoJson, PartitionGolden) {
  const auto partition = [](int32_t style, StorageType storage, int32_t count, int64_t fsSize) {
    PartitionInfo p;
    p.partitionId = L"uuid-1";
    p.totalSize = 1000;
    // A file system size of 0 leaves FileSystemSize out; 900 is written as it is.
    p.fileSystemSize = fsSize;
    p.storageType = storage;
    p.diskId = L"d1";
    p.diskName = L"sda";
    p.partitionCount = count;
    p.partitionStyle = style;
    return p;
  };
  // Differs from the style -1 case by its name, which adds a Name member, and by storage type 2,
  // which is written as Fixed.
  PartitionInfo named = partition(-1, 2, 0, 0);
  named.partitionName = L"root";
  const struct {
    const char* what;
    PartitionInfo in;
    const char* out;
  } cases[] = {
      {"style -1 writes no style", partition(-1, 0, 0, 0),
       R"({"Disk":{"ID":"d1","Name":"sda"},"ID":"uuid-1","Size":1000,"Type":"Unknown"})"},
      {"style 0 writes an empty style", partition(0, 5, 3, 900),
       R"({"Disk":{"ID":"d1","Name":"sda","PartitionCount":3,"PartitionStyle":""},"FileSystemSize":900,"ID":"uuid-1","Size":1000,"Type":"RamDisk"})"},
      {"a name", named, R"({"Disk":{"ID":"d1","Name":"sda"},"ID":"uuid-1","Name":"root","Size":1000,"Type":"Fixed"})"},
      {"storage type 9", partition(-1, 9, 0, 0),
       R"({"Disk":{"ID":"d1","Name":"sda"},"ID":"uuid-1","Size":1000,"Type":"Unknown"})"},
  };
  // Storage type 9 lies past the table and gives the same Unknown as 0, where an unknown signature
  // status gives an empty name.
  for (const auto& c : cases) EXPECT_EQ(text(serializePartition(c.in)), c.out) << c.what;
}

TEST(FileInfoJson, HashesVersionAndCertificateGolden) {
  EXPECT_EQ(text(serializeFileHashes({"m", "s1", "s256"})), R"({"MD5":"m","SHA1":"s1","SHA256":"s256"})");
  // The values are given by position, so reordering the struct's fields would move them. The
  // product's version, name and company come first: 1.0 must end up under Product and 2.0 as
  // FileVersion.
  const FileVersionInfo version{L"1.0", L"Prod", L"Co", L"2.0", L"orig.exe", L"Desc", L"int"};
  EXPECT_EQ(text(serializeVersionInfo(version)),
            R"({"FileDescription":"Desc","FileVersion":"2.0","InternalName":"int","OriginalFileName":"orig.exe",)"
            R"("Product":{"CompanyName":"Co","Name":"Prod","Version":"1.0"}})");
  // The accented letter checks the way from wide text to UTF-8: U+00E9 must come out as the bytes
  // C3 A9, not as a JSON escape. A key length of -1 is written unchanged.
  const CertificateInfo certificate{L"S\u00e9", "3",   "Issuer", "IU", "Subject", "SU",     "01",
                                    "key",      "RSA", "from",   "to", "tp",      "sha256", -1};
  // An ordinary literal, because a raw one would keep \xc3\xa9 as eight characters instead of two
  // bytes.
  EXPECT_EQ(text(serializeCertificate(certificate)),
            "{\"IssuerName\":\"Issuer\",\"IssuerUniqeID\":\"IU\",\"KeyLength\":-1,\"PublicKey\":\"key\","
            "\"PublicKeyType\":\"RSA\",\"SerialNumber\":\"01\",\"SignatureHashAlgorithm\":\"sha256\","
            "\"SignerName\":\"S\xc3\xa9\",\"SubjectName\":\"Subject\",\"SubjectUniqueID\":\"SU\",\"ThumbPrint\":\"tp\","
            "\"ValidFrom\":\"from\",\"ValidTo\":\"to\",\"Version\":\"3\"}");
  DigitalSignature two = signature(0, 0, true);
  two.chain.push_back(two.chain.front());
  two.chain.back().keyLength = 4096;
  const std::string chain = text(serializeDigitalSignature(two));
  // First and last match at the same place mean one occurrence. If there were none, both would be
  // npos and equal too, but then the order check below fails, as npos is less than nothing.
  EXPECT_EQ(chain.find("\"KeyLength\":2048"), chain.rfind("\"KeyLength\":2048")) << chain;
  EXPECT_LT(chain.find("\"KeyLength\":2048"), chain.find("\"KeyLength\":4096")) << "the chain keeps its order";
  // A signature's own object holds no status; that appears only beside the file, as SignStatus in
  // the short form.
  EXPECT_EQ(chain.find("Status"), std::string::npos) << chain;
}

// Each table is tried at its first and last value, one past the end and at -1. The signature names
// turn empty outside their range, while storage types fall back to Unknown.
TEST(FileInfoNames, FirstLastPastAndNegative) {
  using NameOf = std::string (*)(int32_t);
  const struct {
    NameOf name;
    int32_t value;
    const char* expected;
  } cases[] = {
      {signatureStatusName, 0, "Valid"},
      {signatureStatusName, 3, "Unknown"},
      {signatureStatusName, 4, ""},
      {signatureStatusName, -1, ""},
      {signatureStatusDetailName, 0, "InvalidSignature"},
      {signatureStatusDetailName, 6, "Empty"},
      {signatureStatusDetailName, 7, ""},
      {signatureStatusDetailName, -1, ""},
      {storageTypeName, 0, "Unknown"},
      {storageTypeName, 4, "CDROM"},
      {storageTypeName, 5, "RamDisk"},
      {storageTypeName, 6, "Unknown"},
      {storageTypeName, -1, "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.name(c.value), c.expected) << c.value;

  // 22 is the last named type and 23 the first without a name. The largest 32-bit value stands in
  // for a negative one.
  const struct {
    DetectionType value;
    const char* expected;
  } kinds[] = {{0, "CommandLine"},      {3, "RootkitFile"}, {7, "HiddenRegistry"}, {21, "MaliciousEmailLink"},
               {22, "BruteForceLogin"}, {23, ""},           {0xFFFFFFFFu, ""}};
  // Both functions have to give the same name for the same value, so one table of expectations
  // serves them.
  for (const auto& c : kinds) {
    EXPECT_EQ(detectionTypeName(c.value), c.expected) << c.value;
    EXPECT_EQ(detectionKindName(c.value), c.expected) << c.value;
  }
}

}  // namespace
