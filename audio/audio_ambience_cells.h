// Ambience cell and machine loops: two periodic scans of the client's copy of
// the world place looping positional sounds on burning cells, sounding awake
// cells and running machines near the camera. The ambience step calls both
// every frame on the main thread; each works on its own timer.
#pragma once

#include <cstdint>

#define AMB_CELL_VOICES 4
#define AMB_MACHINE_VOICES 8
#define AMB_MACHINE_SOURCES 64

struct amb_cell_voice_t {
    uint32_t voice;
    const char *key;
    int32_t x, y, z;
    uint8_t active;
};

struct amb_machine_voice_t {
    uint32_t voice;
    int16_t block;
    uint8_t loop;
    int32_t x, y, z;
    uint8_t active;
};

struct amb_cell_source_t {
    int32_t x, y, z;
    float dist;
    const char *key;
    float volume;
    int16_t block;
};

struct amb_machine_source_t {
    int32_t x, y, z;
    float dist;
    int16_t block;
    uint8_t loop;
    float rate;
    float volume;
    int32_t count;
};

// Every 500 ms: the nearest four burning (or otherwise status-sounding) cells
// and the nearest four sounding awake cells within 24 cells, on "ambience".
// fire_key stands for statuses whose sound is "fire"; NULL silences them.
void amb_cell_loops_update(const char *fire_key);
// Stops the eight cell voices at once.
void amb_cell_voices_stop(void);
// Every 250 ms: the nearest eight machine loops within 24 cells, on
// "machines", at o times their volume (0.15 under liquid).
void amb_machine_loops_update(float o);
void amb_machine_voices_stop(void);
// Forgets the voices without stopping them and both scan times (start and
// shut-down of the ambience).
void amb_cells_clear(void);

// One cell scan's candidates without touching voices or timers (bench,
// tests): both lists nearest first; returns false without a world.
bool amb_cell_sources_scan(const char *fire_key, amb_cell_source_t status[AMB_CELL_VOICES], uint32_t *status_count,
                           amb_cell_source_t block[AMB_CELL_VOICES], uint32_t *block_count);
