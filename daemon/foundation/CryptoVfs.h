#pragma once

#include <cstddef>
#include <cstdint>

#include <sqlite3.h>

// The "crypto" file layer: a SQLite VFS that forwards everything to the platform layer "unix"
// and scrambles every byte it reads or writes with a keystream byte chosen by the byte's
// offset in its file. Sizes, page layout, locking and journalling stay those of "unix"; only
// the bytes on disk differ. Main databases, journals, write-ahead logs and temporary files all
// pass through it; the shared-memory index of write-ahead logging does not (SQLite maps it
// through the unix shared-memory methods, never through read and write).
//
// This file calls no SQLite API function, so that it can be linked both into the daemon and
// into the loadable extension that lets the sqlite3 shell read our files.

// The keystream: a fixed function of the absolute file offset alone, the same in every file,
// database and process. It is never 0, so no stored byte equals its plain value (a page of
// zeros or the file header is never stored in clear). Files written with one keystream cannot
// be read with another: never change it.
uint8_t cryptoKeystreamByte(int64_t offset);

// XORs count bytes that sit at file offset `offset` with the keystream, from `source` into
// `destination` (the two may be the same buffer). Equal to applying cryptoKeystreamByte to
// every byte, only faster.
void cryptoApplyKeystream(unsigned char* destination, const unsigned char* source, size_t count, int64_t offset);

// The layer's VFS record, built on first use from the given "unix" record (which must stay
// registered for the life of the process). Later calls return the same record and ignore the
// argument. Its application data is empty until the caller copies it from the default VFS
// (the unix open reads it to choose its locking style) and registers the record.
sqlite3_vfs* cryptoVfsRecord(sqlite3_vfs* unixVfs);

// The layer's open: the unix open with the same arguments; on success the file gets the
// layer's method table. On failure the unix code is returned and the file keeps no methods.
int cryptoOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags);

// Writes through a buffer of the call's own, in pieces of at most 8192 bytes; the caller's
// bytes are never changed. The first failing piece's code is returned.
int cryptoWrite(sqlite3_file* file, const void* source, int count, sqlite3_int64 offset);

// Reads and unscrambles in place. Any code other than 0 is passed on with the buffer as the
// unix read left it (a short read keeps its bytes scrambled, zeros after them).
int cryptoRead(sqlite3_file* file, void* destination, int count, sqlite3_int64 offset);

// True when the file's methods are the layer's (it was opened through "crypto").
bool isCryptoFile(const sqlite3_file* file);
