#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "scanner/archives/SevenZipAbi.h"

// The 7-Zip plug-in library loaded into the archive helper, once per helper process, and the
// table of the formats it knows. Listing and extraction drive it through its interfaces (see
// SevenZipInProcess.cpp), so that no program is started per archive.
namespace SevenZip {

// Where Debian installs it (package p7zip-full).
constexpr const char* kLibrary = "/usr/lib/p7zip/7z.so";

// A counted reference to one of the library's interfaces (or of ours handed to it).
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller already holds.
  explicit ComPtr(T* object) : object_(object) {}
  ComPtr(const ComPtr& other) : object_(other.object_) {
    if (object_) object_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ComPtr() { reset(); }
  void reset() {
    if (object_) std::exchange(object_, nullptr)->Release();
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // For out-parameters: the pointer's address, emptied first.
  T** out() {
    reset();
    return &object_;
  }

 private:
  T* object_ = nullptr;
};

// Our objects handed to the library: counted, freed at their last release.
template <class Self, class... Interfaces>
class ComObject : public Interfaces... {
 public:
  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override {
    const uint32_t left = --references_;
    if (left == 0) delete static_cast<Self*>(this);
    return left;
  }
  virtual ~ComObject() = default;

 private:
  std::atomic<uint32_t> references_{1};
};

// "Is this an archive of mine?" from the first bytes: 0 no, 1 yes, 2 more bytes needed.
using IsArcFunction = uint32_t (*)(const uint8_t* data, size_t size);

struct Format {
  std::string name;
  Abi::Guid classId{};
  std::vector<std::string> extensions;  // lower case
  std::vector<std::string> signatures;
  uint32_t signatureOffset = 0;
  uint32_t flags = 0;
  IsArcFunction isArc = nullptr;
};

// The interface identifiers, as the library exports them.
struct InterfaceIds {
  const Abi::Guid* unknown = nullptr;
  const Abi::Guid* sequentialInStream = nullptr;
  const Abi::Guid* inStream = nullptr;
  const Abi::Guid* sequentialOutStream = nullptr;
  const Abi::Guid* openCallback = nullptr;
  const Abi::Guid* openVolumeCallback = nullptr;
  const Abi::Guid* getTextPassword = nullptr;
  const Abi::Guid* progress = nullptr;
  const Abi::Guid* extractCallback = nullptr;
  const Abi::Guid* inArchive = nullptr;
  const Abi::Guid* inArchiveGetStream = nullptr;
};

bool sameGuid(const Abi::Guid& a, const Abi::Guid& b);

class Library {
 public:
  // The loaded library, or null when it is missing, not owned by root, writable by others, or
  // lacks what is used here. Loaded at the first call and kept for the process's life.
  static const Library* get();

  const std::vector<Format>& formats() const { return formats_; }
  const InterfaceIds& ids() const { return ids_; }
  // A new handler for the format; null when the library cannot make one.
  ComPtr<Abi::IInArchive> createHandler(const Format& format) const;

  // The library's strings and property values.
  wchar_t* allocString(const wchar_t* text) const { return sysAllocString_(text); }
  void clear(Abi::PropValue& value) const { variantClear_(&value); }

 private:
  bool load();

  std::vector<Format> formats_;
  InterfaceIds ids_;
  Abi::Result (*createObject_)(const Abi::Guid*, const Abi::Guid*, void**) = nullptr;
  wchar_t* (*sysAllocString_)(const wchar_t*) = nullptr;
  uint32_t (*sysStringByteLen_)(const wchar_t*) = nullptr;
  Abi::Result (*variantClear_)(Abi::PropValue*) = nullptr;
};

// A property value that clears itself through the library.
class Property {
 public:
  explicit Property(const Library& library) : library_(library) {}
  ~Property() { library_.clear(value_); }
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;
  Abi::PropValue* out() {
    library_.clear(value_);
    return &value_;
  }
  const Abi::PropValue& value() const { return value_; }
  // The value as text (empty unless a string), as a number (fallback unless one), as a flag.
  std::wstring text() const;
  uint64_t number(uint64_t fallback = 0) const;
  bool isNumber() const { return value_.vt == Abi::kVtUi4 || value_.vt == Abi::kVtUi8; }
  bool flag() const { return value_.vt == Abi::kVtBool && value_.boolean != 0; }

 private:
  const Library& library_;
  Abi::PropValue value_;
};

// A name from the library (UTF-32 here) as UTF-8 file-name bytes, the bytes of a name that was
// not UTF-8 in the archive given back as they were; what cannot be encoded becomes '_'.
std::string nameToUtf8(const std::wstring& name);

}  // namespace SevenZip
