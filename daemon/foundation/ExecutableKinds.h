#pragma once

#include <cstddef>
#include <string>

// Whether a file is something the machine can run: an ELF image, a file with an execute
// permission bit, or a script starting with "#!". The path forms follow symbolic links; the
// descriptor forms read from the current offset of a file the caller has opened and checked,
// so a name swapped after the check cannot change what is read.

// Starts with 0x7F "ELF" and its 16-bit little-endian e_type is 2 (executable) or 3 (shared
// object, which includes position-independent executables). False when the file cannot be
// opened or is shorter than those bytes.
bool isElfExecutable(const std::string& path);
bool isElfExecutableFd(int fd);
// The same test over the file's first `size` bytes.
bool isElfExecutableHead(const unsigned char* head, size_t size);

// Any of the permission bits 0100, 0010, 0001 is set; false when stat fails.
bool hasExecuteBits(const std::string& path);
bool hasExecuteBitsFd(int fd);

// The first line that is not empty, without its leading blanks (" \t\n\r\f\v"; a line made
// only of them stays whole), begins with "#!". False at end of file, on a read error, or when
// the file cannot be opened.
bool isScriptFile(const std::string& path);
bool isScriptFileFd(int fd);

// Whether the regular file open on `fd` may be one of the above, judged from its mode and its
// first 4 KiB, read without moving the descriptor's offset. Only a file these show to be none of
// them gives false: one whose first line that is not empty runs past them, or that cannot be
// looked at, gives true and is left to the full tests.
bool mayBeProgramFd(int fd);
