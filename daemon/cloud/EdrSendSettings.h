#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

class EdrConfigDocument;

// What the EDR server may change in what the agent reports: the send categories and the
// written-file filter in the EDR configuration document's "SendSetting", and its "sendTime".
// Malformed items are skipped one by one; the document is saved only when a value changed.
void applySendSettings(const nlohmann::json& items);
void applySendSettings(const nlohmann::json& items, EdrConfigDocument& document);

// Folds a type-9 item's "writeSource" and "fileTypes" into a "SendSetting" copy. 0 (nothing
// changed) when "writeSource" is neither 0 nor 1, else 1.
int applyFileTypeFilter(const nlohmann::json& item, nlohmann::json& sendSetting, bool& changed);

// The document's "sendTime" from a server code: -2 -> 5, -1 -> 10, 0 -> 30, 1 -> 120, 2 -> 300,
// anything else 30. Sets `changed` when the stored value differs; never saves. Always true.
bool setSendTimeCode(nlohmann::json& document, int32_t code, bool& changed);
// False, with nothing changed, for codes outside -2..2.
bool setSendTimeCodeChecked(nlohmann::json& document, int32_t code, bool& changed);
