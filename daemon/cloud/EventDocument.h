#pragma once

#include <string>

#include <nlohmann/json.hpp>

// One EDR event: the members of its header at the top level, and "From", "To" and "Detail",
// each always present and possibly empty.
using EventDocument = nlohmann::json;

// The text of an event object or any part of it. Objects keep their members sorted and the text
// is compact, so equal objects give equal texts (the cloud store keys rows by them). Texts that
// are not valid UTF-8 (file names are bytes, and a lone surrogate of a wide text gives a
// sequence no decoder accepts) have their bad bytes replaced by U+FFFD instead of failing: one
// odd file name must not cost the event.
std::string eventJsonText(const nlohmann::json& value);
