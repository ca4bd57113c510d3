// Signature bundles for the end-to-end tests: test keys made with the openssl command inside the
// private namespace, the master key put where the daemon trusts it, and bundles written and
// signed with the release tool.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// Makes a master and a signing key under /opt/keys (once per process), installs the master's
// public key at /opt/quorvex/keys/master.der and certifies the signing key. Empty on success,
// else what failed.
std::string stageSigningKeys();

// Writes a signed bundle with the header words and entries (entry name, bytes). Empty on
// success, else what failed.
std::string writeSignedBundle(const std::string& path, std::uint32_t fts, std::uint32_t fv1, std::uint32_t fv2,
                              const std::vector<std::pair<std::string, std::string>>& entries);

// Writes the patch that turns the signed bundle at `from` into the one at `to`. Empty on
// success, else what failed.
std::string writeSignedPatch(const std::string& from, const std::string& to, const std::string& patch);

// One hash record with a type tag (the ".bmd5_v2" layout) for a file of the given content.
std::string hashRecordWithTag(const std::string& name, const std::string& tag, const std::string& content);

}  // namespace e2e
