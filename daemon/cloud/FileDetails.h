#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/SystemFacts.h"

// The facts of one file that EDR events carry under "File". Texts own their storage; copying a
// record copies everything, the whole signature list with each certificate chain included.

// MD5, SHA-1 and SHA-256 as hexadecimal texts, each empty when unknown.
struct FileHashes {
  std::string md5;
  std::string sha1;
  std::string sha256;
};

// The version resources of a program, in the order the scanner hands them over.
struct FileVersionInfo {
  std::wstring productVersion;
  std::wstring productName;
  std::wstring companyName;
  std::wstring fileVersion;
  std::wstring originalFileName;
  std::wstring fileDescription;
  std::wstring internalName;
};

// The file system holding a file and the disk under it.
struct PartitionInfo {
  std::wstring partitionId;
  std::wstring partitionName;
  int64_t totalSize = 0;
  int64_t fileSystemSize = 0;
  StorageType storageType = kStorageUnknown;
  std::wstring diskId;
  std::wstring diskName;
  int32_t partitionCount = 0;
  int32_t partitionStyle = -1;  // -1 unknown
};

using SignatureStatus = int32_t;        // 0 "Valid" .. 3 "Unknown"
using SignatureStatusDetail = int32_t;  // 0 "InvalidSignature" .. 6 "Empty"

struct CertificateInfo {
  std::wstring signerName;
  std::string version;
  std::string issuerName;
  std::string issuerUniqueId;
  std::string subjectName;
  std::string subjectUniqueId;
  std::string serialNumber;
  std::string publicKey;
  std::string publicKeyType;
  std::string validFrom;
  std::string validTo;
  std::string thumbprint;
  std::string signatureHashAlgorithm;
  int32_t keyLength = 0;
};

struct DigitalSignature {
  SignatureStatus status = 0;
  SignatureStatusDetail statusDetail = 0;
  std::vector<CertificateInfo> chain;
};

// File kinds with a name on the wire; any other kind (2 for a new record) writes no "Type".
constexpr int32_t kFileKindPe = 0;
constexpr int32_t kFileKindSymlink = 1;
constexpr int32_t kFileKindNone = 2;
// A record in this state counts as not found whatever else it holds.
constexpr int32_t kFileStateNotFound = 7;

struct FileDetails {
  std::wstring path;
  std::wstring linkTarget;
  int64_t size = 0;
  int64_t createdTime = 0;  // seconds since the Unix epoch; 0 when not known
  int64_t modifiedTime = 0;
  int64_t accessedTime = 0;
  int32_t kind = kFileKindNone;
  FileHashes hashes;
  FileVersionInfo version;
  PartitionInfo partition;
  std::vector<DigitalSignature> signatures;
  int32_t state = 0;
  std::string fileIdentity;  // empty when not known
  // Carried for the cloud client; the serialisers do not write these.
  std::wstring quarantinePath;
  int32_t recordKind = 0;  // 1 written, 2 detected or seen
  int32_t mode = 1;
};

// The kind of a detected object. The detection serialisers write its name as the "Type" of a
// "Detection" object.
using DetectionType = uint32_t;
using DetectionKind = DetectionType;

std::string signatureStatusName(SignatureStatus value);
std::string signatureStatusDetailName(SignatureStatusDetail value);
std::string detectionTypeName(DetectionType value);
inline std::string detectionKindName(DetectionKind value) { return detectionTypeName(value); }
// Storage types past the table are "Unknown" too, never the empty text.
std::string storageTypeName(StorageType value);

// "Path" and "TargetPath" always. A file that is found (a hash is known or the path exists, and
// its state is not 7) gets every member; one that is not gets "Status": "FileNotFound" and only
// the members that hold something, plus its signature status.
nlohmann::json serializeFileInfo(const FileDetails& file);
nlohmann::json serializeFileHashes(const FileHashes& hashes);
nlohmann::json serializeVersionInfo(const FileVersionInfo& version);
nlohmann::json serializePartition(const PartitionInfo& partition);
// Only the chain; the status and detail go out with the file.
nlohmann::json serializeDigitalSignature(const DigitalSignature& signature);
nlohmann::json serializeCertificate(const CertificateInfo& certificate);
