// The vendor's cloud service as this installation knows it: read from a root-only file
// installed with the program, so that no address, trust anchor or secret is built into it.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct VendorFile {
  // Base URLs ("https://" + host, no trailing "/"), tried in this order.
  std::vector<std::string> baseUrls;
  // The PEM certificate that vendor connections trust (only its first certificate counts).
  std::string caCertificate;
  // The token vendor uploads carry; never logged.
  std::string uploadToken;
};

// The file's contents, or nothing when it is missing, not a regular file, not owned by root
// (or by this process's user), open to group or others, larger than 64 KiB, not a JSON object
// of the expected shape, or naming no base URL. Read afresh on every call: a file installed or
// replaced while the daemon runs takes effect at the next request. Failures are traced.
//   {"baseUrls": ["https://a.example", "https://b.example"],
//    "caCertificate": "-----BEGIN CERTIFICATE-----\n...", "uploadToken": "..."}
std::optional<VendorFile> readVendorFile();

// The vendor's base URLs; empty without a usable vendor file.
std::vector<std::string> builtInCloudBaseUrls();
// The vendor's CA certificate; empty without a usable vendor file.
std::string builtInCaCertificate();

// The path read; fixed at build time. Tests point it at a file of their own.
std::string vendorFilePath();
