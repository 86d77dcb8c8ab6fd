// Stand-in for the renderer's count of edit remeshes, which use and placement
// tests read until the renderer offers one of its own.
#include "client/control/use_standin.h"
#include "render/world/r_chunks_stream.h"

uint64_t r_chunk_remesh_standin_count(void)
{
    return r_chunk_remesh_calls();
}
