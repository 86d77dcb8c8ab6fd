// Item information model ("item_info" windows and UI.itemInfo): one item's
// description, physical properties, world-generation sources, uses, recipes
// and tags as tabs of rows, a row being a text with optional item slots. The
// row writers are shared with the uses and recipes rows
// (ui_models_item_info_actions).
#pragma once

#include <cstdint>

#include "engine/json.h"

// The model of the item as compact JSON text, which the caller frees with
// mem_free; NULL for a NULL or empty id or when the document cannot be made.
// An id that names no item gives "item", "id", "name" and empty "tabs";
// "description" is null when there is none.
// Main thread (window manager, Lua); reads the registries, the locale and the
// asset store.
char *ui_models_item_info_json_alloc(const char *item);

// Where rows go: the document and one tab's "rows" array. Rows are written
// only when both are set.
struct ui_models_info_rows_t {
    json_doc_t *doc;
    json_value_t *rows;
};

// Appends {"text", optional "item"} to the rows; returns the new row (valid
// until the next row is appended) or NULL when nothing was written.
json_value_t *ui_models_info_row(ui_models_info_rows_t *rows, const char *text, const char *item);
// Adds a slot {"id", "count", "tag", "domain"} to the row's "slots" (made on
// first use). Nothing when the id is NULL or empty and no tag is given; "tag"
// only with a tag, "domain" only with a tag and a domain; a count of 0 is 1.
void ui_models_info_row_slot_tagged(json_doc_t *doc, json_value_t *row, const char *id, uint32_t count,
                                    const char *tag, const char *domain);
void ui_models_info_row_slot(json_doc_t *doc, json_value_t *row, const char *id, uint32_t count);
// Adds a boolean or text member to a row (the group headers of the action rows).
void ui_models_info_row_flag(json_doc_t *doc, json_value_t *row, const char *name);
void ui_models_info_row_text(json_doc_t *doc, json_value_t *row, const char *name, const char *text);
// Whether the row already has a slot with that id.
bool ui_models_info_row_has_slot(const json_value_t *row, const char *id);
