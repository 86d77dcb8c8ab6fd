// Asset text: entries of the asset store read back as text, for tests that
// compare what was loaded and merged.
#pragma once

#include <string>

// The JSON entry under key as minified text, or "" when there is none.
std::string asset_json_text(const char *key);
