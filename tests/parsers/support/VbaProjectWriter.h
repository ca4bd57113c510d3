#pragma once

#include <string>
#include <vector>

// Writes VBA project storages the way an Office application lays them out, for the extraction
// tests: compressed containers, a "dir" stream describing the modules, and module streams with
// a compiled-code part in front of the compressed source.

// Compresses data into one container: signature byte, then compressed chunks of up to 4096
// bytes of data each.
std::string vbaCompress(const std::string& data);

struct VbaModuleSpec {
  std::string name;
  std::string source;        // the module's text, "Attribute VB_Name = ..." first
  std::string compiledPart;  // bytes in front of the compressed source
};

// The decompressed "dir" stream for these modules.
std::string vbaDirStream(const std::vector<VbaModuleSpec>& modules);

// Writes a storage tree on disk under root: PROJECT in root/<storage>, and the VBA storage
// root/<storage>/VBA with "dir", "_VBA_PROJECT" and one stream per module.
void writeVbaProjectFiles(const std::string& root, const std::string& storage,
                          const std::vector<VbaModuleSpec>& modules);
