/*
 * Flattens a parsed compound-file tree into slash-joined paths or a path-to-bytes map, both
 * gathered by one recursive walk that fills whichever output it is given.
 */
#include "parsers/support/OleTreePaths.h"

#include "foundation/TextEncoding.h"

namespace {

// The reader may be null only while contents is null. The root's own name is left out: a storage
// "a" holding a stream "b" gives "a" and "a/b".
void walk(const OleCompoundReader* reader, const OleTreeNode& node, const std::string& prefix,
          std::set<std::string>* paths, std::map<std::string, std::string>* contents) {
  for (const OleStreamRef& s : node.streams) {
    const std::string path = prefix + toUtf8(s.name);
    if (paths) paths->insert(path);
    std::vector<uint8_t> bytes;
    // A stream that fails to read gets no entry here, though oleTreePaths still lists it.
    if (contents && reader->readStream(s, bytes)) (*contents)[path] = std::string(bytes.begin(), bytes.end());
  }
  for (const OleTreeNode& child : node.children) {
    const std::string path = prefix + toUtf8(child.name);
    if (paths) paths->insert(path);
    walk(reader, child, path + "/", paths, contents);
  }
}

}  // namespace

std::set<std::string> oleTreePaths(const OleTreeNode& root) {
  std::set<std::string> paths;
  walk(nullptr, root, "", &paths, nullptr);
  return paths;
}

std::map<std::string, std::string> oleStreamContents(const OleCompoundReader& reader) {
  std::map<std::string, std::string> contents;
  walk(&reader, reader.root, "", nullptr, &contents);
  return contents;
}
