/*
 * Loads the system's 7-Zip plug-in library once and turns its exported functions into a table of
 * formats that the opening code searches. The first call to get() runs load(), which checks the
 * file, resolves the symbols, then asks the library about each format in turn. Handlers are later
 * made from a table entry's class id. Property values are freed through a function of the library
 * itself, so none may exist before that symbol is resolved. Names leave the library as wide
 * strings and are turned into file-name bytes here.
 */
#include "scanner/archives/SevenZipLibrary.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <cwctype>

namespace SevenZip {

namespace {

// A missing symbol leaves out null and gives false, so a caller may ignore the result for an
// optional function and test the pointer later.
template <class F>
bool symbol(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  return out != nullptr;
}

// The library runs inside a root process: it must be the system's, which only root can change.
bool ownedByRoot(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool sameGuid(const Abi::Guid& a, const Abi::Guid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::wstring Property::text() const {
  // Reading stops at the first zero character, so binary values such as class ids and signatures
  // are taken by byte length in load() instead.
  if (value_.vt != Abi::kVtBstr || !value_.bstr) return std::wstring();
  return std::wstring(value_.bstr);
}

uint64_t Property::number(uint64_t fallback) const {
  if (value_.vt == Abi::kVtUi8) return value_.ui8;
  if (value_.vt == Abi::kVtUi4) return value_.ui4;
  return fallback;
}

std::string nameToUtf8(const std::wstring& name) {
  std::string out;
  out.reserve(name.size());
  for (const wchar_t w : name) {
    const uint32_t c = static_cast<uint32_t>(w);
    // Tested before the three-byte case, which would otherwise encode these values as ordinary
    // characters. For example, the byte 0xE9 is carried as 0xEFE9 and comes back as 0xE9.
    if (c >= 0xEF80 && c <= 0xEFFF) {
      // A byte of a name that is not valid UTF-8, which the library carries in this range: the
      // file gets that very byte back.
      out += static_cast<char>(c - 0xEF00);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000 && (c < 0xD800 || c > 0xDFFF)) {
      // For example, 0x20AC gives E2 82 AC. Surrogates are kept out of this branch and end as '_'.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c >= 0x10000 && c <= 0x10FFFF) {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += '_';
    }
  }
  return out;
}

const Library* Library::get() {
  // The static is initialised once, even with concurrent first calls. A failure is kept too: later
  // calls return null without trying again.
  static Library* const loaded = [] {
    auto* library = new Library;
    if (library->load()) return library;
    delete library;
    return static_cast<Library*>(nullptr);
  }();
  return loaded;
}

ComPtr<Abi::IInArchive> Library::createHandler(const Format& format) const {
  void* object = nullptr;
  if (createObject_(&format.classId, ids_.inArchive, &object) != Abi::kOk) return ComPtr<Abi::IInArchive>();
  // The new object already carries one reference, which the ComPtr takes over without AddRef.
  return ComPtr<Abi::IInArchive>(static_cast<Abi::IInArchive*>(object));
}

bool Library::load() {
  // Checked before dlopen, because loading a library already runs its initialisers.
  if (!ownedByRoot(kLibrary)) return false;
  // Never unloaded: its handlers' code must outlive every object it made.
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return false;
  Abi::Result (*numberOfFormats)(uint32_t*) = nullptr;
  Abi::Result (*handlerProperty)(uint32_t, uint32_t, Abi::PropValue*) = nullptr;
  Abi::Result (*getIsArc)(uint32_t, IsArcFunction*) = nullptr;
  const bool functions =
      symbol(handle, "CreateObject", createObject_) && symbol(handle, "SysAllocString", sysAllocString_) &&
      symbol(handle, "SysStringByteLen", sysStringByteLen_) && symbol(handle, "VariantClear", variantClear_) &&
      symbol(handle, "GetNumberOfFormats", numberOfFormats) && symbol(handle, "GetHandlerProperty2", handlerProperty);
  // Optional, so its result is not part of the check: without it every isArc stays null and
  // detection relies on extensions and signatures.
  symbol(handle, "GetIsArc", getIsArc);
  // The pointers lead into the library's own data and stay valid because it is never unloaded.
  const std::pair<const char*, const Abi::Guid**> interfaces[] = {
      {"IID_IUnknown", &ids_.unknown},
      {"IID_ISequentialInStream", &ids_.sequentialInStream},
      {"IID_IInStream", &ids_.inStream},
      {"IID_ISequentialOutStream", &ids_.sequentialOutStream},
      {"IID_IArchiveOpenCallback", &ids_.openCallback},
      {"IID_IArchiveOpenVolumeCallback", &ids_.openVolumeCallback},
      {"IID_ICryptoGetTextPassword", &ids_.getTextPassword},
      {"IID_IProgress", &ids_.progress},
      {"IID_IArchiveExtractCallback", &ids_.extractCallback},
      {"IID_IInArchive", &ids_.inArchive},
      {"IID_IInArchiveGetStream", &ids_.inArchiveGetStream},
  };
  bool ids = true;
  for (const auto& [name, id] : interfaces) ids = symbol(handle, name, *id) && ids;
  uint32_t count = 0;
  // The order matters: numberOfFormats is called only once its symbol is known to be found.
  if (!functions || !ids || numberOfFormats(&count) != Abi::kOk) return false;

  for (uint32_t i = 0; i < count && i < 1024; ++i) {
    Format format;
    Property value(*this);
    if (handlerProperty(i, Abi::kHandlerName, value.out()) != Abi::kOk) continue;
    format.name = nameToUtf8(value.text());
    if (handlerProperty(i, Abi::kHandlerClassId, value.out()) != Abi::kOk || value.value().vt != Abi::kVtBstr ||
        sysStringByteLen_(value.value().bstr) != sizeof(Abi::Guid))
      continue;
    std::memcpy(&format.classId, value.value().bstr, sizeof(Abi::Guid));
    if (handlerProperty(i, Abi::kHandlerExtension, value.out()) == Abi::kOk) {
      std::string extension;
      // The added space closes the last extension, and repeated spaces add nothing: "7z  ZIP"
      // gives "7z" and "zip".
      for (const char c : nameToUtf8(value.text()) + " ") {
        if (c != ' ') {
          extension += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!extension.empty()) {
          format.extensions.push_back(extension);
          extension.clear();
        }
      }
    }
    const auto bytes = [&](uint32_t id) {
      if (handlerProperty(i, id, value.out()) != Abi::kOk || value.value().vt != Abi::kVtBstr) return std::string();
      return std::string(reinterpret_cast<const char*>(value.value().bstr), sysStringByteLen_(value.value().bstr));
    };
    const std::string signature = bytes(Abi::kHandlerSignature);
    if (!signature.empty()) format.signatures.push_back(signature);
    // Several signatures: each after a byte that gives its length.
    const std::string several = bytes(Abi::kHandlerMultiSignature);
    // For example, the bytes 02 41 42 01 43 give "AB" and "C". A zero length, or one running past
    // the end, stops the loop and keeps the signatures already read.
    for (size_t at = 0; at < several.size();) {
      const size_t length = static_cast<unsigned char>(several[at]);
      if (length == 0 || at + 1 + length > several.size()) break;
      format.signatures.push_back(several.substr(at + 1, length));
      at += 1 + length;
    }
    if (handlerProperty(i, Abi::kHandlerSignatureOffset, value.out()) == Abi::kOk)
      format.signatureOffset = static_cast<uint32_t>(value.number());
    if (handlerProperty(i, Abi::kHandlerFlags, value.out()) == Abi::kOk)
      format.flags = static_cast<uint32_t>(value.number());
    if (getIsArc) getIsArc(i, &format.isArc);
    formats_.push_back(std::move(format));
  }
  // An empty table counts as a failed load, so get() returns null.
  return !formats_.empty();
}

}  // namespace SevenZip
