#pragma once

#include <cstdint>
#include <string>

// The administrator password record kept in the settings: "newpwd:" + 32 upper-case hex digits
// of the 16-byte salt + ":" + 32 upper-case hex digits of the digest (72 characters). The
// digest is 10,000 rounds of H = MD5((S xor H) || S), starting from the 16-byte password block.

constexpr size_t kPasswordBlockSize = 16;
constexpr size_t kPasswordRecordLength = 72;

// Builds the record of the 16-byte password block with the 16-byte salt, or with a fresh
// random salt when salt is null.
std::string makePasswordRecord(const uint8_t* passwordBlock, const uint8_t* salt = nullptr);

// True when the offered 16-byte password block yields the stored record under the stored
// record's salt (letter case ignored). False for a record that is not of the form above.
bool verifyPasswordRecord(const std::string& storedRecord, const uint8_t* passwordBlock);
