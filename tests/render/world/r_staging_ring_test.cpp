// The staging ring's bookkeeping without a device: a region handed out never
// overlaps bytes that a recorded copy may still read, bytes come back only
// on their frame, the ring keeps to a few frames' worth in steady streaming
// and still places a burst, and its edges answer as stated.
#include "render/world/r_staging_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

const uint64_t kRingBytes = 1 << 20;
const uint64_t kHeld = UINT64_MAX; // not yet flushed

// What the ring handed out, as a caller sees it.
struct region_t {
    uint64_t offset;
    uint64_t size;
    uint64_t release_frame;
};

// Drives a ring like the uploads do (reclaim, allocate, flush with a mark
// three frames ahead) and checks every region against those still in use.
struct ring_driver_t {
    r_staging_ring_t ring;
    std::vector<region_t> live;
    uint64_t frame = 0;

    ring_driver_t() { r_staging_ring_init(&ring, kRingBytes); }

    bool alloc(uint64_t bytes, uint64_t *out = nullptr)
    {
        r_staging_ring_reclaim(&ring, frame);
        live.erase(std::remove_if(live.begin(), live.end(),
                                  [&](const region_t &r) { return r.release_frame <= frame; }),
                   live.end());
        uint64_t offset = 0;
        if (!r_staging_ring_alloc(&ring, bytes, &offset))
            return false;
        EXPECT_EQ(offset % R_STAGING_RING_ALIGN, 0u);
        EXPECT_LE(offset + bytes, kRingBytes);
        for (const region_t &r : live)
            if (offset < r.offset + r.size && r.offset < offset + bytes)
                ADD_FAILURE() << "frame " << frame << ": [" << offset << ", +" << bytes << ") overlaps [" << r.offset
                              << ", +" << r.size << ") held until " << r.release_frame;
        live.push_back({offset, bytes, kHeld});
        if (out)
            *out = offset;
        return true;
    }
    void flush()
    {
        r_staging_ring_mark(&ring, frame + 3);
        for (region_t &r : live)
            if (r.release_frame == kHeld)
                r.release_frame = frame + 3;
    }
    void next_frame() { frame++; }
};

} // namespace

TEST(StagingRing, RegionsNeverOverlapBytesACopyMayStillRead)
{
    ring_driver_t d;
    std::mt19937 rng(80);
    uint32_t placed = 0, refused = 0;
    for (int f = 0; f < 3000; f++) {
        // Quiet frames, busy ones, and now and then a burst near the size.
        uint32_t kind = rng() % 16;
        uint32_t uploads = kind < 10 ? rng() % 4 : kind < 15 ? 4 + rng() % 12 : 1;
        for (uint32_t u = 0; u < uploads; u++) {
            uint64_t bytes = kind == 15 ? kRingBytes - rng() % 4096 : 1 + rng() % (kRingBytes / 32);
            (d.alloc(bytes) ? placed : refused)++;
        }
        // Some flushes come twice in a frame, some frames have none.
        if (rng() % 8)
            d.flush();
        if (rng() % 16 == 0)
            d.flush();
        if (rng() % 4)
            d.next_frame();
        if (testing::Test::HasFailure())
            break;
    }
    EXPECT_GT(placed, 10u * refused); // the ring, not the fallback, takes most
}

TEST(StagingRing, BytesComeBackOnlyOnTheirFrame)
{
    ring_driver_t d;
    d.frame = 10;
    ASSERT_TRUE(d.alloc(kRingBytes / 2));
    // Never flushed: no frame frees it.
    r_staging_ring_reclaim(&d.ring, UINT64_MAX);
    EXPECT_EQ(r_staging_ring_used(&d.ring), kRingBytes / 2);
    d.flush(); // released at frame 13
    for (uint64_t frame : {11u, 12u}) {
        d.frame = frame;
        EXPECT_FALSE(d.alloc(kRingBytes * 3 / 4)) << frame;
    }
    d.frame = 13;
    EXPECT_TRUE(d.alloc(kRingBytes * 3 / 4));
}

TEST(StagingRing, FlushesBeyondItsMarksFreeNothingBeforeItsFrame)
{
    // More flushes than marks, none reclaimed in between: flush i is
    // released at frame 10 + i.
    r_staging_ring_t ring;
    r_staging_ring_init(&ring, kRingBytes);
    const uint64_t flushes = R_STAGING_RING_MARKS + 3, bytes = kRingBytes / 16;
    for (uint64_t i = 0; i < flushes; i++) {
        uint64_t offset = 0;
        ASSERT_TRUE(r_staging_ring_alloc(&ring, bytes, &offset));
        r_staging_ring_mark(&ring, 10 + i);
    }
    for (uint64_t frame = 9; frame < 10 + flushes; frame++) {
        SCOPED_TRACE(frame);
        r_staging_ring_t at = ring;
        r_staging_ring_reclaim(&at, frame);
        uint64_t still_read = 10 + flushes - 1 - frame; // flushes released after this frame
        EXPECT_GE(r_staging_ring_used(&at), still_read * bytes);
        if (frame < 10 + R_STAGING_RING_MARKS - 1) // the marks not merged free on time
            EXPECT_EQ(r_staging_ring_used(&at), still_read * bytes);
    }
    r_staging_ring_reclaim(&ring, 10 + flushes - 1);
    EXPECT_EQ(r_staging_ring_used(&ring), 0u);
}

TEST(StagingRing, SteadyStreamingStaysNearTheStartAndABurstStillFits)
{
    ring_driver_t d;
    const uint64_t frame_bytes = 24 * 1024;
    uint64_t furthest = 0;
    for (int f = 0; f < 400; f++) {
        for (int u = 0; u < 3; u++) {
            uint64_t offset = 0;
            ASSERT_TRUE(d.alloc(frame_bytes / 3, &offset)) << f;
            if (f >= 100)
                furthest = std::max(furthest, offset + frame_bytes / 3);
        }
        d.flush();
        d.next_frame();
    }
    // Four frames in use plus the room kept for two more.
    EXPECT_LE(furthest, 8 * frame_bytes);
    // A burst of frames of an eighth of the ring each: after the frames that
    // were in use drain, every one of its regions is placed.
    uint32_t refused_late = 0;
    for (int f = 0; f < 12; f++) {
        for (int u = 0; u < 8; u++)
            if (!d.alloc(kRingBytes / 64) && f >= 4)
                refused_late++;
        d.flush();
        d.next_frame();
    }
    EXPECT_EQ(refused_late, 0u);
}

TEST(StagingRing, EdgesAnswerAsStated)
{
    ring_driver_t d;
    uint64_t offset = 7;
    EXPECT_FALSE(r_staging_ring_alloc(&d.ring, 0, &offset));
    EXPECT_FALSE(r_staging_ring_alloc(&d.ring, kRingBytes + 1, &offset));
    EXPECT_EQ(offset, 7u);
    EXPECT_EQ(r_staging_ring_used(&d.ring), 0u);
    // The whole ring, then nothing more until it comes back.
    ASSERT_TRUE(d.alloc(kRingBytes, &offset));
    EXPECT_EQ(offset, 0u);
    EXPECT_FALSE(d.alloc(1));
    d.flush();
    d.frame += 3;
    // An odd size leaves the ring mid-way; once empty, a request of nearly
    // the whole size starts over at 0.
    ASSERT_TRUE(d.alloc(1000, &offset));
    d.flush();
    d.frame += 3;
    ASSERT_TRUE(d.alloc(kRingBytes - R_STAGING_RING_ALIGN, &offset));
    EXPECT_EQ(offset, 0u);
    // A ring smaller than its alignment holds nothing.
    r_staging_ring_t tiny;
    r_staging_ring_init(&tiny, R_STAGING_RING_ALIGN - 1);
    EXPECT_FALSE(r_staging_ring_alloc(&tiny, 1, &offset));
}
