// Mesher streams: growth from empty and by large requests, the trim after a
// brick is meshed, handing a brick's streams over against copying them,
// freeing a partly filled result, and the quad diagonal.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/platform.h"
#include "render/mesh/mesher.h"

namespace {

// Each case is a held count plus a request, checked against the capacities that must result.
// Vertices start at 256 and indices at 384, and each array doubles on its own: 256 + 300 = 556
// vertices passes 512 and lands on 1024, while 256 + 6 = 262 indices stays at 384.
TEST(MeshStream, GrowthDoublesFromTheFirstCapacities)
{
    struct {
        uint32_t vertices, indices;     // held before the request
        uint32_t add_vertices, add_indices;
        uint32_t want_vertex_cap, want_index_cap;
    } cases[] = {
        {0, 0, 4, 6, 256, 384},        // first quad of an empty stream
        {256, 256, 4, 6, 512, 384},    // one past a full vertex array doubles it
        {256, 256, 300, 6, 1024, 384}, // keeps doubling until the request fits
        {252, 378, 4, 6, 256, 384},    // an exact fit stays
        {0, 0, 1000, 1, 1024, 384},
    };
    for (const auto &c : cases) {
        mesh_stream_t s = {};
        if (c.vertices || c.indices) {
            // Growing only reserves room and leaves the counts alone, so they are set by hand to
            // make the stream look filled.
            ASSERT_TRUE(r_mesh_stream_grow(&s, c.vertices, c.indices));
            s.vertex_count = c.vertices;
            s.index_count = c.indices;
        }
        ASSERT_TRUE(r_mesh_stream_grow(&s, c.add_vertices, c.add_indices));
        EXPECT_EQ(s.vertex_capacity, c.want_vertex_cap) << c.vertices << " + " << c.add_vertices;
        EXPECT_EQ(s.index_capacity, c.want_index_cap) << c.indices << " + " << c.add_indices;
        // The arrays really hold that much: the last entries are writable.
        s.vertices[s.vertex_capacity - 1].layer = 7;
        // Writing the last entry lets a memory checker catch a capacity that was raised without
        // the allocation behind it.
        s.indices[s.index_capacity - 1] = 7;
        mem_free(s.vertices);
        mem_free(s.indices);
    }
}

TEST(MeshStream, ARequestPastThirtyTwoBitsFailsAndLeavesTheStream)
{
    // In 32 bits, 4 + UINT32_MAX wraps to 3, which would seem to fit the 256 vertices already
    // there. The sum has to be checked for overflow before it is compared with the capacity.
    mesh_stream_t s = {};
    ASSERT_TRUE(r_mesh_stream_grow(&s, 4, 6));
    s.vertex_count = 4;
    s.index_count = 6;
    mesh_stream_t before = s;
    EXPECT_FALSE(r_mesh_stream_grow(&s, UINT32_MAX, 6));
    // The comparison covers the pointers as well as the counts and capacities, so a failed request
    // may not move or free the arrays. The caller still owns them and frees them below.
    EXPECT_EQ(memcmp(&s, &before, sizeof(s)), 0);
    mem_free(s.vertices);
    mem_free(s.indices);
}

TEST(MeshStream, ShrinkFreesStreamsWithoutIndicesAndTrimsTheRest)
{
    mesh_stream_t streams[MESH_MATERIALS] = {};
    // 0: vertices but no indices; 1: a quad in a 256/384 stream; 2: untouched.
    ASSERT_TRUE(r_mesh_stream_grow(&streams[0], 4, 0));
    streams[0].vertex_count = 4;
    block_vertex_t corners[4] = {};
    const float ao[4] = {1, 1, 1, 1};
    // One quad adds 4 vertices and 6 indices, so the trim below has to bring 256/384 down to
    // exactly 4/6.
    ASSERT_TRUE(ms_quad_push(&streams[1], corners, ao));
    ms_brick_streams_shrink(streams);
    EXPECT_EQ(streams[0].vertices, nullptr);
    EXPECT_EQ(streams[0].vertex_count, 0u);
    EXPECT_EQ(streams[0].vertex_capacity, 0u);
    EXPECT_EQ(streams[1].vertex_capacity, 4u);
    EXPECT_EQ(streams[1].index_capacity, 6u);
    // With equal ao the quad's indices are 0, 1, 2, 0, 2, 3. Finding 3 at the end shows that the
    // contents survived the trim.
    EXPECT_EQ(streams[1].indices[5], 3u);
    EXPECT_EQ(streams[2].vertices, nullptr);
    // Only stream 1 still owns arrays here; stream 0 was released by the shrink and stream 2 never
    // had any.
    mem_free(streams[1].vertices);
    mem_free(streams[1].indices);
}

struct stream_fill_t {
    uint32_t material, quads, loose_vertices; // loose: vertices pushed without indices
};

// Streams as a brick leaves them: distinct quads, so that any byte moved
// wrongly shows.
void _streams_make(mesh_stream_t streams[MESH_MATERIALS], const stream_fill_t *fills, size_t count)
{
    // ASSERT_TRUE needs a void function and on failure returns from this helper only, not from the
    // test that called it.
    for (size_t f = 0; f < count; f++) {
        mesh_stream_t *s = &streams[fills[f].material];
        for (uint32_t q = 0; q < fills[f].quads; q++) {
            block_vertex_t corners[4] = {};
            for (int k = 0; k < 4; k++) {
                corners[k].pos[0] = (float)q;
                corners[k].pos[1] = (float)k;
                // The layer is unique across materials while a fill stays below 1000 quads: quad
                // 69 of material 5 gets 5069.
                corners[k].layer = fills[f].material * 1000 + q;
            }
            // Even quads have a darker corner 0 and odd quads are uniform, so the split, and with
            // it the index pattern, changes from quad to quad.
            const float ao[4] = {q % 2 ? 1.0f : 0.5f, 1, 1, 1};
            ASSERT_TRUE(ms_quad_push(s, corners, ao));
        }
        if (fills[f].loose_vertices) {
            // The room must be reserved before the writes, which go past vertex_count; the count
            // is raised only once the entries are filled.
            ASSERT_TRUE(r_mesh_stream_grow(s, fills[f].loose_vertices, 0));
            for (uint32_t v = 0; v < fills[f].loose_vertices; v++)
                s->vertices[s->vertex_count + v] = block_vertex_t{};
            s->vertex_count += fills[f].loose_vertices;
        }
    }
}

void _streams_free_all(mesh_stream_t streams[MESH_MATERIALS])
{
    for (int i = 0; i < MESH_MATERIALS; i++) {
        mem_free(streams[i].vertices);
        mem_free(streams[i].indices);
        // Clearing the record drops the freed pointers, so a second call finds nothing left to
        // free.
        streams[i] = {};
    }
}

TEST(MeshStream, HandOverGivesTheCopysArraysAndLeavesRoomOfTheSameSize)
{
    const stream_fill_t none[] = {{0, 0, 0}};
    const stream_fill_t one[] = {{0, 1, 0}};
    // The 70 quads need 280 vertices and 420 indices, so this stream has already doubled to
    // 512/768 while the other two sit at 256/384.
    const stream_fill_t several[] = {{0, 3, 0}, {5, 70, 0}, {31, 1, 0}};
    const stream_fill_t loose[] = {{2, 0, 5}, {3, 2, 0}};
    const stream_fill_t big[] = {{1, 80, 0}, {4, 2, 0}}; // 320 vertices: capacity 512
    struct {
        const char *name;
        const stream_fill_t *fills;
        size_t count;
        // The largest source vertex capacity for which the hand-over leaves replacement room. With
        // 256, the 512 stream of the last case is left empty, while its neighbour at exactly 256
        // still gets room.
        uint32_t keep;
    } cases[] = {
        {"nothing drawn", none, 1, 65536},
        {"one quad", one, 1, 65536},
        {"several materials", several, 3, 65536},
        {"vertices without indices stay", loose, 2, 65536},
        {"a stream past keep leaves no room", big, 2, 256},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mesh_stream_t a[MESH_MATERIALS] = {}, b[MESH_MATERIALS] = {};
        // Two identical sets are built because the hand-over changes its source: a feeds the copy,
        // b the hand-over.
        _streams_make(a, c.fills, c.count);
        _streams_make(b, c.fills, c.count);
        // A shallow snapshot of the records, not of the arrays. Its pointers may be stale after
        // the hand-over, so they are only compared, never followed or freed.
        mesh_stream_t b_before[MESH_MATERIALS];
        memcpy(b_before, b, sizeof b_before);
        mesh_stream_t copied[MESH_MATERIALS] = {}, handed[MESH_MATERIALS] = {};
        ASSERT_TRUE(ms_brick_streams_copy(copied, a));
        ASSERT_TRUE(ms_brick_streams_hand_over(handed, b, c.keep));
        for (int i = 0; i < MESH_MATERIALS; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(handed[i].vertex_count, copied[i].vertex_count);
            EXPECT_EQ(handed[i].index_count, copied[i].index_count);
            EXPECT_EQ(handed[i].vertex_capacity, copied[i].vertex_capacity);
            EXPECT_EQ(handed[i].index_capacity, copied[i].index_capacity);
            // Only the presence of an array is compared, since the two results own separate
            // allocations.
            EXPECT_EQ(handed[i].vertices == nullptr, copied[i].vertices == nullptr);
            // The guard keeps null pointers away from memcmp, which does not allow them even for
            // zero bytes.
            if (copied[i].vertex_count)
                EXPECT_EQ(memcmp(handed[i].vertices, copied[i].vertices,
                                 copied[i].vertex_count * sizeof(block_vertex_t)),
                          0);
            if (copied[i].index_count)
                EXPECT_EQ(memcmp(handed[i].indices, copied[i].indices, copied[i].index_count * sizeof(uint32_t)), 0);
            if (b_before[i].index_count == 0) {
                // Not handed over: left as it was.
                EXPECT_EQ(memcmp(&b[i], &b_before[i], sizeof b[i]), 0);
                continue;
            }
            EXPECT_EQ(b[i].vertex_count, 0u);
            EXPECT_EQ(b[i].index_count, 0u);
            // The vertex capacity alone decides; the index room is kept or dropped along with it.
            const bool kept = b_before[i].vertex_capacity <= c.keep;
            EXPECT_EQ(b[i].vertex_capacity, kept ? b_before[i].vertex_capacity : 0u);
            EXPECT_EQ(b[i].index_capacity, kept ? b_before[i].index_capacity : 0u);
            // The room takes a full brick's quads again without growing.
            const uint32_t quads = b_before[i].index_count / 6;
            block_vertex_t corners[4] = {};
            // This also runs when no room was kept, which shows that the emptied stream can still
            // grow from nothing.
            for (uint32_t q = 0; q < quads; q++)
                ASSERT_TRUE(ms_quad_push(&b[i], corners, nullptr));
            if (kept)
                EXPECT_EQ(b[i].vertex_capacity, b_before[i].vertex_capacity);
        }
        _streams_free_all(a);
        // The source still owns something after the hand-over: the room left for the next brick,
        // and any stream that was not handed over.
        _streams_free_all(b);
        _streams_free_all(copied);
        _streams_free_all(handed);
    }
}

TEST(MeshStream, FreeingAPartlyFilledResultZeroesIt)
{
    // Zeroed memory matters here, because the free walks streams that were never filled and must
    // find null pointers in them.
    mesh_data_t *m = (mesh_data_t *)mem_calloc(1, sizeof(mesh_data_t));
    ASSERT_NE(m, nullptr);
    block_vertex_t corners[4] = {};
    ASSERT_TRUE(ms_quad_push(&m->chunk_streams[3], corners, nullptr));
    // High brick and stream indices are used so that a free loop that stops short leaves a
    // non-zero pointer behind.
    ASSERT_TRUE(ms_quad_push(&m->bricks[63].streams[31], corners, nullptr));
    m->bricks[63].connectivity = MESH_CONNECT_ALL;
    m->bricks_meshed = 2;
    // This releases what the record holds but not the record itself, which is read again below and
    // freed by the test.
    mesh_data_free(m);
    static const mesh_data_t zero = {};
    EXPECT_EQ(memcmp(m, &zero, sizeof(zero)), 0);
    mesh_data_free(m); // again, on the zeroed record
    mesh_data_free(nullptr);
    mem_free(m);
}

TEST(MeshQuad, SplitsAlongTheBrighterDiagonal)
{
    // Corners 0 and 2 form one diagonal, 1 and 3 the other. When 1 and 3 are brighter, both
    // triangles start at corner 1 and the last index comes round to corner 0, giving 11, 12, 13,
    // 11, 13, 10; the winding stays the same.
    struct {
        float ao[4];
        uint32_t want[6];
    } cases[] = {
        {{1, 0.5f, 1, 0.5f}, {10, 11, 12, 10, 12, 13}},
        {{0.5f, 1, 0.5f, 1}, {11, 12, 13, 11, 13, 10}},
        {{1, 1, 1, 1}, {10, 11, 12, 10, 12, 13}}, // a tie keeps b, b+2
    };
    for (const auto &c : cases) {
        uint32_t got[6];
        // A base other than zero shows that the offset is added to every index.
        ms_quad_indices(10, c.ao, got);
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(got[i], c.want[i]) << "ao " << c.ao[0] << "," << c.ao[1] << " index " << i;
    }
}

TEST(MeshQuad, PushAppendsAfterWhatTheStreamHolds)
{
    mesh_stream_t s = {};
    block_vertex_t corners[4] = {};
    for (int k = 0; k < 4; k++)
        corners[k].layer = (uint32_t)k + 1;
    // Corners 0 and 2 are the dark ones, so the second quad splits along 1 and 3.
    const float dark13[4] = {0.5f, 1, 0.5f, 1};
    ASSERT_TRUE(ms_quad_push(&s, corners, nullptr));
    ASSERT_TRUE(ms_quad_push(&s, corners, dark13));
    EXPECT_EQ(s.vertex_count, 8u);
    EXPECT_EQ(s.index_count, 12u);
    // Vertex 6 is corner 2 of the second quad, whose layer was set to 2 + 1 = 3.
    EXPECT_EQ(s.vertices[6].layer, 3u);
    // The second quad's base is the 4 vertices already held, so its corners 1, 2, 3, 1, 3, 0
    // become 5, 6, 7, 5, 7, 4.
    const uint32_t want[6] = {5, 6, 7, 5, 7, 4};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(s.indices[6 + i], want[i]);
    mem_free(s.vertices);
    mem_free(s.indices);
}

TEST(BlockVertex, FieldsPackIntoTheirBits)
{
    uint32_t motion = 0;
    motion = bv_field_set(motion, BV_MOTION_PAINT_SHIFT, BV_MOTION_PAINT_MASK, 0x1abc);
    // 511 sets all nine bits from 16 to 24, so an overlap with the paint value below or the turns
    // bit above would change the sum checked next.
    motion = bv_field_set(motion, BV_MOTION_SLOT_SHIFT, BV_MOTION_SLOT_MASK, 511);
    motion |= 1u << BV_MOTION_TURNS_BIT;
    EXPECT_EQ(motion, 0x1abcu | (511u << 16) | (1u << 27));
    EXPECT_EQ(bv_field_get(motion, BV_MOTION_SLOT_SHIFT, BV_MOTION_SLOT_MASK), 511u);
    // A value wider than its field is cut to it and leaves its neighbours.
    uint32_t material = bv_field_set(0xffffffffu, BV_MAT_SKY_SHIFT, BV_MAT_SKY_MASK, 0x13);
    // 0x13 is cut to 3 and fills bits 24 to 27. Starting from all ones shows that the old bits are
    // cleared first; a plain OR would leave 0xffffffff.
    EXPECT_EQ(material, 0xf3ffffffu);
}

} // namespace
