#pragma once

// Whether anybody at all has the file behind the descriptor open for writing, a shared writable
// mapping included (it keeps its file open so until it is unmapped). Such a file can change
// without a new size or time: once a mapped page has been written, more writes to it come
// without a fault, so without the new modification time a fault gives. A clean answer for it
// can therefore not be kept by a cache that knows files by their size and times.
//
// The descriptor must be open for reading only. True also when the question cannot be asked
// (leases switched off, another lease already held): nothing is kept then either.
bool openForWritingAnywhere(int fd);
