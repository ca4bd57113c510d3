// The daemon's real scanner, begun over a data directory whose settings database holds the
// defaults, with an unsigned bundle that lists one content by its MD5: for the tests and
// benchmarks that vet files through scanAccessEvent.
#pragma once

#include <string>

#include "e2e/support/SignedBundle.h"
#include "units/EngineStages.h"
#include "foundation/ServiceValues.h"
#include "foundation/SqliteEasy.h"
#include "foundation/TextEncoding.h"
#include "scanner/core/Scanner.h"
#include "service/SignatureReload.h"
#include "settings/ConfigDefaults.h"
#include "settings/SettingsDatabase.h"
#include "signatures/SignatureBundle.h"

// Loads a bundle written here, which carries no signature, as the current signatures.
inline void reloadUnsignedBundle(const std::string& bundlePath) {
  SignatureReloadActions unsignedBundle;
  unsignedBundle.openBundle = [](SignatureBundle& opened, const std::wstring& path) {
    opened.setSignatureRequired(false);
    return opened.open(path);
  };
  reloadSignatures(fromUtf8(bundlePath), nullptr, unsignedBundle);
}

// The daemon's scanner begun over the data directory `data` (ending in '/'), whose settings
// database gets the defaults; no signatures yet.
inline void beginScannerOver(const std::string& data) {
  dataDirectory = fromUtf8(data);
  SqliteEasy::initialize(false);
  SettingsDatabase::instance()->open(data + "vexo_001.dat");
  writeConfigDefaults();
  ScanStageTable stages;
  registerEngineStages(stages);
  Scanner::setStageTable(stages);
  Scanner::begin(dataDirectory.c_str());
}

// `data` is the data directory, ending in '/'. Empty on success, else what failed.
inline std::string beginScannerListing(const std::string& data, const std::string& name, const std::string& content) {
  beginScannerOver(data);
  const std::string bundlePath = data + "vexo_003.dat";
  SignatureBundle bundle;
  const std::string record = e2e::hashRecordWithTag(name, "any", content);
  if (!bundle.create(fromUtf8(bundlePath), 1700000000, 0x00010002, 0x00030004) ||
      !bundle.addBuffer(record.data(), record.size(), "listed.bmd5_v2") || !bundle.close())
    return "cannot write the bundle " + bundlePath;
  reloadUnsignedBundle(bundlePath);
  return "";
}

inline void endScanner() {
  Scanner::end();
  Scanner::setStageTable(ScanStageTable());
  SettingsDatabase::instance()->close();
}
