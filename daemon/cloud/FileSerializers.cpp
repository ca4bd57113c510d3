/*
 * Turns file records into the JSON that events carry. serializeFileInfo is the entry for a whole
 * file: it writes the path members, asks fileIsFound, and hands the same object to the full or the
 * short form. Both forms build their nested parts with the smaller serialisers, which can also be
 * called alone. Numeric codes become names through the tables, and wide texts become UTF-8 on the
 * way. Nothing is kept between calls, but the choice of form may look at the disk.
 */
#include "cloud/FileDetails.h"

#include "cloud/NameTable.h"
#include "foundation/Portability.h"
#include "foundation/TextEncoding.h"

namespace {

// The code itself is the index, so the order is fixed by the values producers use: 2 gives
// "NotSign", and 4 is past the end and gives the empty text. A new name belongs at the end, as one
// in the middle would rename every code after it.
const char* const kSignatureStatusNames[] = {"Valid", "Invalid", "NotSign", "Unknown"};
const char* const kSignatureStatusDetailNames[] = {"InvalidSignature", "Expired", "InvalidChain", "Revoked",
                                                   "InvalidHash",      "Unknown", "Empty"};
// The entry at kStorageUnknown is also the fallback of storageTypeName, which builds a string from
// it directly, so it must stay a real text and never become a gap.
const char* const kStorageTypeNames[] = {"Unknown", "Removable", "Fixed", "Remote", "CDROM", "RamDisk"};
// Runs from 0 "CommandLine" to 22 "BruteForceLogin"; 23 and above give the empty text.
const char* const kDetectionTypeNames[] = {"CommandLine",      "Thread",
                                           "MemoryScanner",    "RootkitFile",
                                           "HiddenFile",       "MBRData",
                                           "VBRData",          "HiddenRegistry",
                                           "Tamper",           "VSSDelete",
                                           "VSSAccess",        "IsArchive",
                                           "Disinfector",      "RDPDetection",
                                           "RDPTamper",        "SharedFolderTamper",
                                           "SharedFolder",     "MaliciousEmailAttachment",
                                           "SpamEmailAddress", "SpamEmailDomain",
                                           "SpamEmailContent", "MaliciousEmailLink",
                                           "BruteForceLogin"};

// Without any hash and without the file on disk there is nothing to say about its contents;
// state 7 is the producer saying so outright.
bool fileIsFound(const FileDetails& file) {
  // Tested before the hashes, so that a record in this state takes the short form even when it
  // carries hashes.
  if (file.state == kFileStateNotFound) return false;
  const FileHashes& h = file.hashes;
  // One known hash is enough and spares the look at the disk; a file deleted after it was hashed
  // therefore still gets the full form.
  return !h.md5.empty() || !h.sha1.empty() || !h.sha256.empty() || accessPathWide(file.path, 0);
}

// Sizes and the storage type do not count. A record filled by fileDetailsOfPath has only those, so
// its short form carries no "Partition".
bool partitionIsNamed(const PartitionInfo& p) {
  return !p.partitionId.empty() || !p.partitionName.empty() || !p.diskId.empty() || !p.diskName.empty();
}

// The original file name and the internal name alone do not make a version worth sending.
bool versionIsKnown(const FileVersionInfo& v) {
  return !v.productVersion.empty() || !v.productName.empty() || !v.companyName.empty() || !v.fileVersion.empty() ||
         !v.fileDescription.empty();
}

// Starts from an explicit array so that a file without signatures gives [] and not null.
nlohmann::json signatureList(const std::vector<DigitalSignature>& signatures) {
  nlohmann::json list = nlohmann::json::array();
  for (const DigitalSignature& signature : signatures) list.push_back(serializeDigitalSignature(signature));
  return list;
}

// Leaves out what is at its default, so a missing member means not known. Expects the object
// serializeFileInfo has already begun.
void addShortForm(const FileDetails& file, nlohmann::json& out) {
  if (partitionIsNamed(file.partition)) out["Partition"] = serializePartition(file.partition);
  // The MD5 alone identifies nothing the receiver looks up.
  if (!file.hashes.sha1.empty() || !file.hashes.sha256.empty()) out["Hash"] = serializeFileHashes(file.hashes);
  if (versionIsKnown(file.version)) out["Version"] = serializeVersionInfo(file.version);
  if (file.size != 0) out["Size"] = file.size;
  // The list below carries only certificate chains, so the status has to be written here, and it
  // is that of the first signature: statuses 1 and then 0 give "Invalid".
  if (file.signatures.empty()) {
    out["SignStatus"] = "NotSigned";
  } else {
    out["SignStatus"] = signatureStatusName(file.signatures.front().status);
    out["SignStatusDetail"] = signatureStatusDetailName(file.signatures.front().statusDetail);
    out["DigitalSignatures"] = signatureList(file.signatures);
  }
  if (file.createdTime != 0) out["CreatedTime"] = file.createdTime;
  if (file.accessedTime != 0) out["AccessedTime"] = file.accessedTime;
  if (file.modifiedTime != 0) out["ModifiedTime"] = file.modifiedTime;
}

// Writes defaults too, so that a found file always shows the same keys: an unknown size goes out
// as 0 and a missing version as empty texts.
void addFullForm(const FileDetails& file, nlohmann::json& out) {
  out["Partition"] = serializePartition(file.partition);
  out["Hash"] = serializeFileHashes(file.hashes);
  out["Version"] = serializeVersionInfo(file.version);
  out["Size"] = file.size;
  out["DigitalSignatures"] = signatureList(file.signatures);
  // FileDetails has no field for attributes, so the list is always empty.
  out["Attributes"] = nlohmann::json::array();
  out["CreatedTime"] = file.createdTime;
  out["AccessedTime"] = file.accessedTime;
  out["ModifiedTime"] = file.modifiedTime;
}

}  // namespace

std::string signatureStatusName(SignatureStatus value) { return nameFromTable(kSignatureStatusNames, value); }

std::string signatureStatusDetailName(SignatureStatusDetail value) {
  return nameFromTable(kSignatureStatusDetailNames, value);
}

std::string detectionTypeName(DetectionType value) { return nameFromTable(kDetectionTypeNames, value); }

std::string storageTypeName(StorageType value) {
  const std::string name = nameFromTable(kStorageTypeNames, value);
  // An empty name covers negative values as well, since nameFromTable turns them into indexes far
  // past the table.
  return name.empty() ? kStorageTypeNames[kStorageUnknown] : name;
}

nlohmann::json serializeFileInfo(const FileDetails& file) {
  nlohmann::json out = nlohmann::json::object();
  const std::string path = toUtf8(file.path);
  out["Path"] = path;
  // Without a link target the file counts as its own target, so the receiver can read "TargetPath"
  // without a special case.
  out["TargetPath"] = file.linkTarget.empty() ? path : toUtf8(file.linkTarget);
  if (!file.fileIdentity.empty()) out["FileID"] = file.fileIdentity;
  if (file.kind == kFileKindPe) out["Type"] = "PE";
  if (file.kind == kFileKindSymlink) out["Type"] = "Symlink";
  // May probe the file system at this moment, so the same record without hashes can take the full
  // form now and the short one after the file is deleted.
  if (fileIsFound(file)) {
    addFullForm(file, out);
  } else {
    out["Status"] = "FileNotFound";
    addShortForm(file, out);
  }
  return out;
}

nlohmann::json serializeFileHashes(const FileHashes& hashes) {
  // Unknown hashes stay in as empty texts. The list becomes an object because each element is a
  // pair that begins with a text.
  return {{"MD5", hashes.md5}, {"SHA1", hashes.sha1}, {"SHA256", hashes.sha256}};
}

nlohmann::json serializeVersionInfo(const FileVersionInfo& v) {
  nlohmann::json out = nlohmann::json::object();
  out["Product"] = {
      {"Version", toUtf8(v.productVersion)}, {"Name", toUtf8(v.productName)}, {"CompanyName", toUtf8(v.companyName)}};
  out["FileDescription"] = toUtf8(v.fileDescription);
  out["FileVersion"] = toUtf8(v.fileVersion);
  out["OriginalFileName"] = toUtf8(v.originalFileName);
  out["InternalName"] = toUtf8(v.internalName);
  return out;
}

// "ID", "Size", "Type" and "Disk" are written even when empty; the name, the file system size and
// the partition count only when they hold something.
nlohmann::json serializePartition(const PartitionInfo& p) {
  nlohmann::json out = nlohmann::json::object();
  out["ID"] = toUtf8(p.partitionId);
  if (!p.partitionName.empty()) out["Name"] = toUtf8(p.partitionName);
  out["Size"] = p.totalSize;
  if (p.fileSystemSize != 0) out["FileSystemSize"] = p.fileSystemSize;
  out["Type"] = storageTypeName(p.storageType);
  nlohmann::json disk = nlohmann::json::object();
  disk["ID"] = toUtf8(p.diskId);
  disk["Name"] = toUtf8(p.diskName);
  if (p.partitionCount != 0) disk["PartitionCount"] = p.partitionCount;
  // A known style is announced but never named: the receiver only learns that one was read.
  if (p.partitionStyle != -1) disk["PartitionStyle"] = "";
  out["Disk"] = disk;
  return out;
}

nlohmann::json serializeDigitalSignature(const DigitalSignature& signature) {
  nlohmann::json chain = nlohmann::json::array();
  for (const CertificateInfo& certificate : signature.chain) chain.push_back(serializeCertificate(certificate));
  // Both pairs of braces are needed: with one, the JSON library would build the array ["Chain",
  // [...]] in place of an object.
  return {{"Chain", chain}};
}

// Every member is written, empty or not. Only the signer name is wide and needs converting; the
// other texts go out as they were stored.
nlohmann::json serializeCertificate(const CertificateInfo& c) {
  nlohmann::json out = nlohmann::json::object();
  out["SignerName"] = toUtf8(c.signerName);
  out["Version"] = c.version;
  out["IssuerName"] = c.issuerName;
  out["IssuerUniqeID"] = c.issuerUniqueId;  // spelled so on the wire
  out["SubjectName"] = c.subjectName;
  out["SubjectUniqueID"] = c.subjectUniqueId;
  out["SerialNumber"] = c.serialNumber;
  out["PublicKey"] = c.publicKey;
  out["PublicKeyType"] = c.publicKeyType;
  out["ValidFrom"] = c.validFrom;
  out["ValidTo"] = c.validTo;
  out["ThumbPrint"] = c.thumbprint;
  out["SignatureHashAlgorithm"] = c.signatureHashAlgorithm;
  out["KeyLength"] = c.keyLength;
  return out;
}
