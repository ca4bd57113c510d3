#pragma once

// The archive library's calls, loaded on first use. The helper needs the library only for the
// few formats the 7-Zip engine lacks (Rar, Rar5), and with its compression libraries it costs
// every helper resident pages at start: a helper that never meets such an archive never maps it.

#include <archive.h>
#include <archive_entry.h>

// Every call the engine makes, by its name in the library.
#define VEXO_LIBARCHIVE_CALLS(X)          \
  X(archive_read_new)                     \
  X(archive_read_free)                    \
  X(archive_read_support_filter_gzip)     \
  X(archive_read_support_filter_bzip2)    \
  X(archive_read_support_filter_xz)       \
  X(archive_read_support_filter_lzma)     \
  X(archive_read_support_filter_lzip)     \
  X(archive_read_support_filter_compress) \
  X(archive_read_support_filter_rpm)      \
  X(archive_read_support_filter_uu)       \
  X(archive_read_support_filter_zstd)     \
  X(archive_read_support_filter_lz4)      \
  X(archive_read_support_format_zip)      \
  X(archive_read_support_format_7zip)     \
  X(archive_read_support_format_rar)      \
  X(archive_read_support_format_rar5)     \
  X(archive_read_support_format_tar)      \
  X(archive_read_support_format_cpio)     \
  X(archive_read_support_format_iso9660)  \
  X(archive_read_support_format_cab)      \
  X(archive_read_support_format_lha)      \
  X(archive_read_support_format_xar)      \
  X(archive_read_support_format_ar)       \
  X(archive_read_support_format_raw)      \
  X(archive_read_set_callback_data)       \
  X(archive_read_set_read_callback)       \
  X(archive_read_set_seek_callback)       \
  X(archive_read_set_skip_callback)       \
  X(archive_read_open1)                   \
  X(archive_read_next_header)             \
  X(archive_read_data_block)              \
  X(archive_read_has_encrypted_entries)   \
  X(archive_filter_count)                 \
  X(archive_filter_code)                  \
  X(archive_filter_bytes)                 \
  X(archive_format)                       \
  X(archive_errno)                        \
  X(archive_error_string)                 \
  X(archive_set_error)                    \
  X(archive_entry_pathname)               \
  X(archive_entry_pathname_utf8)          \
  X(archive_entry_hardlink)               \
  X(archive_entry_filetype)               \
  X(archive_entry_size)                   \
  X(archive_entry_size_is_set)            \
  X(archive_entry_is_encrypted)           \
  X(archive_entry_sparse_count)

namespace archive_engine {

struct LibArchiveCalls {
#define VEXO_LIBARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
  VEXO_LIBARCHIVE_CALLS(VEXO_LIBARCHIVE_MEMBER)
#undef VEXO_LIBARCHIVE_MEMBER
};

// Loads the library once, at the first call; null when it or one of its calls is missing.
// Thread-safe.
const LibArchiveCalls* loadLibArchive();

// The calls of a library loadLibArchive() has loaded: only for code that runs after it succeeded.
const LibArchiveCalls& libArchive();

}  // namespace archive_engine
