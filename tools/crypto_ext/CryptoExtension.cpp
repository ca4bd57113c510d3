// The "crypto" file layer as a SQLite loadable extension, so that an administrator can read
// the daemon's scrambled databases with the sqlite3 shell:
//
//   sqlite3 -cmd '.load ./libvexo_crypto_ext' -cmd '.open file:/etc/vexo/vexo_001.dat?vfs=crypto'
//   sqlite3 -cmd '.load ./libvexo_crypto_ext' -cmd '.open file:X?vfs=crypto' :memory: 'PRAGMA integrity_check'
//
// (The shell opens its file argument before running -cmd, so the scrambled file is named in
// .open, after the layer is loaded.)
// Loading registers the layer for the whole process (it does not become the default VFS).
// Nothing in the daemon links this library.

#include <sqlite3ext.h>
SQLITE_EXTENSION_INIT1

#include "foundation/CryptoVfs.h"

// SQLite derives the entry point from the file name "libvexo_crypto_ext".
extern "C" __attribute__((visibility("default"))) int sqlite3_vexocryptoext_init(sqlite3* /*db*/, char** errorMessage,
                                                                                 const sqlite3_api_routines* api) {
  SQLITE_EXTENSION_INIT2(api);
  sqlite3_vfs* unixVfs = sqlite3_vfs_find("unix");
  if (unixVfs == nullptr) {
    if (errorMessage != nullptr) *errorMessage = sqlite3_mprintf("the unix VFS is missing");
    return SQLITE_ERROR;
  }
  sqlite3_vfs* crypto = cryptoVfsRecord(unixVfs);
  // The unix open reads the application data to choose its locking style.
  if (crypto->pAppData == nullptr) crypto->pAppData = unixVfs->pAppData;
  const int rc = sqlite3_vfs_register(crypto, 0);
  return rc == SQLITE_OK ? SQLITE_OK_LOAD_PERMANENTLY : rc;
}
