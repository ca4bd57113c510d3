#pragma once

// Our own declarations of the calling interface of the 7-Zip plug-in library that Debian ships
// (/usr/lib/p7zip/7z.so, package p7zip-full), as far as listing and extraction need it. No header
// comes with the library: these follow its binary interface on x86-64 Linux, as its exported
// symbols and vtables show it:
//   - objects are reference-counted interfaces whose vtables begin with QueryInterface, AddRef and
//     Release (no virtual destructor among them), each interface's methods following in the
//     order of declaration, the default calling convention;
//   - results are 32-bit (0 success, 1 "false", negative failures);
//   - a property value is 16 bytes: a 16-bit type tag, six reserved bytes, an 8-byte value;
//   - strings are the library's own counted wide strings (wchar_t, 32 bits here), made and freed
//     by its exported SysAllocString and SysFreeString, property values cleared by VariantClear;
//   - every interface is named by a 16-byte identifier that the library exports as IID_<name>,
//     so none is written here.
// Only the methods that are called or implemented here are declared; a method never called
// still holds its slot.

#include <cstdint>

namespace SevenZip::Abi {

using Result = int32_t;
constexpr Result kOk = 0;
constexpr Result kFalse = 1;
constexpr Result kNotImplemented = static_cast<Result>(0x80004001u);
constexpr Result kNoInterface = static_cast<Result>(0x80004002u);
constexpr Result kAbort = static_cast<Result>(0x80004004u);
constexpr Result kFail = static_cast<Result>(0x80004005u);
constexpr Result kOutOfMemory = static_cast<Result>(0x8007000Eu);
constexpr Result kInvalidArgument = static_cast<Result>(0x80070057u);

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

// Type tags of a property value.
enum : uint16_t {
  kVtEmpty = 0,
  kVtBstr = 8,
  kVtBool = 11,
  kVtUi4 = 19,
  kVtUi8 = 21,
  kVtFileTime = 64,
};

struct PropValue {
  uint16_t vt = kVtEmpty;
  uint16_t reserved1 = 0;
  uint16_t reserved2 = 0;
  uint16_t reserved3 = 0;
  union {
    uint64_t ui8;
    uint32_t ui4;
    int16_t boolean;  // -1 true, 0 false
    wchar_t* bstr;
  };
  PropValue() : ui8(0) {}
};
static_assert(sizeof(PropValue) == 16, "a property value is 16 bytes");

// Properties of a format (GetHandlerProperty2).
enum HandlerProperty : uint32_t {
  kHandlerName = 0,
  kHandlerClassId = 1,
  kHandlerExtension = 2,
  kHandlerSignature = 6,
  kHandlerMultiSignature = 7,
  kHandlerSignatureOffset = 8,
  kHandlerFlags = 11,
};

// Flags of a format.
enum HandlerFlag : uint32_t {
  kFlagFindSignature = 1u << 3,
  kFlagStartOpen = 1u << 6,   // opens by its own test of the head (a tar without its magic)
  kFlagPreArchive = 1u << 9,  // a program that may carry an archive after it (PE, ELF, Mach-O)
  kFlagByExtensionOnly = 1u << 12,
};

// Properties of a member or of the archive.
enum ItemProperty : uint32_t {
  kpidMainSubfile = 1,
  kpidPath = 3,
  kpidIsDir = 6,
  kpidSize = 7,
  kpidPackSize = 8,
  kpidAttrib = 9,
  kpidEncrypted = 15,
  kpidPhySize = 44,
  kpidPosixAttrib = 53,
  kpidSymLink = 54,
  kpidIsAltStream = 63,
  kpidHardLink = 90,
  kpidName = 4,
  kpidErrorFlags = 71,
};

// What an archive's error flags (kpidErrorFlags, a number) say of it: after an open, also one
// that failed, and after an extraction, which may find more.
enum ArchiveErrorFlag : uint32_t {
  kErrorIsNotArc = 1u << 0,  // the format does not take the file as its own
  kErrorHeaders = 1u << 1,
  kErrorUnexpectedEnd = 1u << 5,
  kErrorDataAfterEnd = 1u << 6,
  kErrorUnsupportedFeature = 1u << 7,
  kErrorUnsupportedMethod = 1u << 8,
  kErrorData = 1u << 9,
  kErrorCrc = 1u << 10,
};

// What a member's extraction gave (SetOperationResult).
enum OperationResult : int32_t {
  kOpOk = 0,
  kOpUnsupportedMethod = 1,
  kOpDataError = 2,
  kOpCrcError = 3,
  kOpUnavailable = 4,
  kOpUnexpectedEnd = 5,
  kOpDataAfterEnd = 6,
  kOpIsNotArchive = 7,
  kOpHeadersError = 8,
  kOpWrongPassword = 9,
};

// What the library asks of a member's stream (GetStream).
constexpr int32_t kAskExtract = 0;
constexpr int32_t kAskTest = 1;

class IUnknown {
 public:
  virtual Result QueryInterface(const Guid& iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
};

class ISequentialInStream : public IUnknown {
 public:
  virtual Result Read(void* data, uint32_t size, uint32_t* processed) = 0;
};

class IInStream : public ISequentialInStream {
 public:
  virtual Result Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) = 0;
};

class ISequentialOutStream : public IUnknown {
 public:
  virtual Result Write(const void* data, uint32_t size, uint32_t* processed) = 0;
};

class IArchiveOpenCallback : public IUnknown {
 public:
  virtual Result SetTotal(const uint64_t* files, const uint64_t* bytes) = 0;
  virtual Result SetCompleted(const uint64_t* files, const uint64_t* bytes) = 0;
};

class IArchiveOpenVolumeCallback : public IUnknown {
 public:
  virtual Result GetProperty(uint32_t propId, PropValue* value) = 0;
  virtual Result GetStream(const wchar_t* name, IInStream** stream) = 0;
};

class ICryptoGetTextPassword : public IUnknown {
 public:
  virtual Result CryptoGetTextPassword(wchar_t** password) = 0;
};

class IProgress : public IUnknown {
 public:
  virtual Result SetTotal(uint64_t total) = 0;
  virtual Result SetCompleted(const uint64_t* completed) = 0;
};

class IArchiveExtractCallback : public IProgress {
 public:
  virtual Result GetStream(uint32_t index, ISequentialOutStream** stream, int32_t askMode) = 0;
  virtual Result PrepareOperation(int32_t askMode) = 0;
  virtual Result SetOperationResult(int32_t result) = 0;
};

class IInArchive : public IUnknown {
 public:
  virtual Result Open(IInStream* stream, const uint64_t* maxCheckStartPosition, IArchiveOpenCallback* callback) = 0;
  virtual Result Close() = 0;
  virtual Result GetNumberOfItems(uint32_t* count) = 0;
  virtual Result GetProperty(uint32_t index, uint32_t propId, PropValue* value) = 0;
  virtual Result Extract(const uint32_t* indices, uint32_t count, int32_t testMode,
                         IArchiveExtractCallback* callback) = 0;
  virtual Result GetArchiveProperty(uint32_t propId, PropValue* value) = 0;
};

class IInArchiveGetStream : public IUnknown {
 public:
  virtual Result GetStream(uint32_t index, ISequentialInStream** stream) = 0;
};

}  // namespace SevenZip::Abi
