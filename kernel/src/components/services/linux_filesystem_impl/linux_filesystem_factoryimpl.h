/*
 * Declares the accessor for the shared factory of file and filesystem information.
 */
#ifndef TIRN_LINUX_FILESYSTEM_FACTORYIMPL_H
#define TIRN_LINUX_FILESYSTEM_FACTORYIMPL_H

#include "ifaces/filesystem.h"

IFilesystemFactory *newLinuxFilesystemFactoryImpl(void);

#endif
