#pragma once

#include <string>

#include "scanner/archives/ArchiveToolEngine.h"
#include "scanner/archives/SevenZipLibrary.h"

// Listing and extraction through the plug-in library, inside the archive helper: the same
// outcomes as the program gives (format name of the last archive of the opened chain, totals,
// exit codes), without a process per archive.
namespace SevenZip::InProcess {

// Lists the archive open as fd (found at archivePath, opened from the folder open as
// archiveFolderFd, which holds the other volumes of a set; -1: none are looked for); on 0 the
// listing holds its format name and totals.
ArchiveOutcome list(const Library& library, int fd, int archiveFolderFd, const std::string& archivePath,
                    const ArchiveLimits& limits);

// Extracts the archive open as fd into the directory open as folderFd when its format is one of
// the accepted ones: plain files (mode 0600) and directories only, created beneath folderFd
// without following links; a member whose name leaves the folder keeps the part of its name that
// stays inside. A single-stream file's member is named after the archive's base name.
ArchiveOutcome extract(const Library& library, int fd, int archiveFolderFd, const std::string& archivePath,
                       int folderFd, const ArchiveLimits& limits);

}  // namespace SevenZip::InProcess
