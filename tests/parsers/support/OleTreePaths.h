#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "parsers/OleCompoundReader.h"

// Every storage and stream path of a parsed tree ("a/b/c", names in UTF-8), and the bytes of
// every readable stream by path, as an outside reader of the format would list them.
std::set<std::string> oleTreePaths(const OleTreeNode& root);
std::map<std::string, std::string> oleStreamContents(const OleCompoundReader& reader);
