// What use_standin.cpp records for tests: how many cells were given to the
// renderer's edit remesh.
#pragma once

#include <cstdint>

#include "client/control/use_services.h"

uint64_t r_chunk_remesh_standin_count(void);
