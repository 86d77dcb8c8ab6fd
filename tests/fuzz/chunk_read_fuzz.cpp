// Fuzz target of the chunk reader: any bytes are read without a crash or a
// leak, and whatever is accepted writes again within its bound and reads back.
#include <cstdint>
#include <cstdlib>

#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "net/net_buffer.h"
#include "world/chunk_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = intern_init();
    (void)started;
    net_buffer_t reader = net_buffer_reader(data, size);
    chunk_t *chunk = chunk_deserialize_alloc(&reader, 0, 0, 0);
    if (chunk) {
        uint64_t bound = chunk_serialized_bound(chunk);
        uint8_t *out = (uint8_t *)mem_alloc_q(bound);
        if (!out) abort();
        net_buffer_t writer = net_buffer_writer(out, bound);
        if (!chunk_serialize(chunk, &writer)) abort();
        net_buffer_t again = net_buffer_reader(out, writer.position);
        chunk_t *copy = chunk_deserialize_alloc(&again, 0, 0, 0);
        if (!copy) abort();
        chunk_destroy(copy);
        mem_free_q(out);
        chunk_destroy(chunk);
    }
    logger_emergency_flush(); // repair warnings must not pile up over a long run
    return 0;
}
