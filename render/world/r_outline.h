// Outlines: line boxes drawn over the world geometry: the aimed block's
// outline (green with a primary action, red without) and its multiblock's,
// the placement preview's box, and the chunk and brick borders for
// debugging. A box is 72 vertices made by the selection shaders from the
// vertex index and one 128-byte push block. The scene passes call the draws
// with a selection pipeline bound or bind it here. Main thread only.
#pragma once

#include <volk.h>

#include <cstddef>
#include <cstdint>

struct multiblock_cell_t;

#define R_BOX_VERTICES 72u
#define R_OUTLINE_CLAIMS_MAX 1024u
#define R_CHUNK_BORDER_BOXES (27u + 64u)

// The box push block (vertex and fragment stages, offset 0).
struct r_box_push_t {
    float view_projection[16]; // camera-relative
    float corner[3];           // box corner minus the camera
    float margin;              // blocks
    float colour[4];
    float width;               // pixels
    float swapchain_width;
    float swapchain_height;
    float zero0;
    float size[3]; // blocks
    float zero1;
};
static_assert(sizeof(r_box_push_t) == 128, "box push size");
static_assert(offsetof(r_box_push_t, corner) == 64, "box push corner");
static_assert(offsetof(r_box_push_t, margin) == 76, "box push margin");
static_assert(offsetof(r_box_push_t, colour) == 80, "box push colour");
static_assert(offsetof(r_box_push_t, width) == 96, "box push width");
static_assert(offsetof(r_box_push_t, swapchain_width) == 100, "box push swapchain");
static_assert(offsetof(r_box_push_t, size) == 112, "box push size field");

// One box to draw: where, how big, in which colour and width.
struct r_outline_box_t {
    double corner[3];
    float margin;
    float size[3];
    float colour[4];
    float width;
};

// Colours of the outlines.
extern const float k_outline_primary[4];
extern const float k_outline_no_primary[4];
extern const float k_outline_multiblock[4];
extern const float k_border_own_chunk[4];
extern const float k_border_chunk[4];
extern const float k_border_brick[4];

// Fills the push block of a box: corner minus camera in double precision.
void r_box_push_fill(r_box_push_t *out, const float view_projection[16], const double corner[3],
                     const double camera[3], float margin, const float size[3], const float colour[4], float width,
                     uint32_t swapchain_width, uint32_t swapchain_height);
// Pushes the box block and draws its 72 vertices; the caller bound a pipeline
// of the selection layout. view_projection is the camera-relative mat4.
void r_selection_box_draw(VkCommandBuffer cmd, const void *view_projection, const double corner[3], float margin,
                          const float size[3], const float colour[4], float width);

// The smallest box of whole cells holding the master cell and the count
// cells: its corner and size.
void r_multiblock_box(const int32_t master[3], const multiblock_cell_t *cells, uint32_t count, double corner[3],
                      float size[3]);
// The aimed block's boxes: the cell's, then the multiblock's when the cell
// belongs to one (multiblock: the master and its claimed cells, NULL for
// none); returns how many were written (0 to 2).
uint32_t r_selection_boxes(const int32_t cell[3], bool has_primary, float width, const int32_t *multiblock_master,
                           const multiblock_cell_t *cells, uint32_t count, r_outline_box_t out[2]);
// The 27 chunk boxes around the camera chunk (dy outermost, then dz, dx) and
// the 64 brick boxes of the camera chunk (by outermost, then bz, bx).
uint32_t r_chunk_border_boxes(const int32_t camera_chunk[3], r_outline_box_t out[R_CHUNK_BORDER_BOXES]);

// The aimed block's (and its multiblock's) outline, after the opaque geometry.
void r_selection_outlines_draw(VkCommandBuffer cmd, const float view_proj[16]);
// Chunk and brick borders around the camera when "graphics.chunk_borders" is on.
void r_chunk_borders_draw(VkCommandBuffer cmd, const float view_proj[16]);
