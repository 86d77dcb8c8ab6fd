// What use_standin.cpp records for tests: how many cells were given to the
// renderer's edit remesh, and the last window opened for a block entity.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/control/use_services.h"

uint64_t r_chunk_remesh_standin_count(void);
// The number of windows opened so far; key and entity (optional) get the last.
uint32_t ui_window_standin_last(char *key, size_t size, ui_block_entity_key_t *entity);
