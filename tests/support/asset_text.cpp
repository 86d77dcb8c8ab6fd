// Asset text: entries of the asset store read back as text.
#include "tests/support/asset_text.h"

#include "engine/assets.h"
#include "engine/platform.h"

std::string asset_json_text(const char *key)
{
    uint64_t size = 0;
    char *text = (char *)assets_entry_content_copy_alloc(key, ASSETS_TYPE_JSON, &size);
    std::string out = text ? std::string(text, size) : "";
    mem_free(text);
    return out;
}
