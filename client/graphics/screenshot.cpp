// Screenshots: see screenshot.h.
#include "client/graphics/screenshot.h"

#include "client/graphics/input.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/launcher/launcher.h"
#include "client/program/identity.h"
#include "content/climates.h"
#include "engine/files.h"
#include "engine/events.h"
#include "engine/json.h"
#include "engine/locale.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/threads.h"
#include "render/world/renderer.h"
#include "ui/ui_chat.h"
#include "world/worlds.h"

// Returns a heap block holding the whole PNG and its length in out_len. screenshot_png_build
// releases it with free, not with mem_free.
extern "C" unsigned char *stbi_write_png_to_mem(const unsigned char *pixels, int stride_bytes, int x, int y, int n,
                                                int *out_len);

#define _SCREENSHOT_TAG "Screenshot"
#define _KEYWORD "Maplorn"
// The 8-byte PNG signature plus the IHDR chunk: 4 length, 4 type, 13 data and 4 CRC bytes make 33.
// IHDR has to come first in a PNG, so this is the earliest place for another chunk.
#define _IHDR_END 33

// The mutex guards the queue, the naming fields, the refusal text and each job's done flag. Jobs
// wait from head to tail for frames, and one delivered frame serves one job.
struct _shot_state_t {
    thread_mutex_t mutex;
    thread_cond_t cond;
    shot_job_t *head;
    shot_job_t *tail;
    // Async jobs handed on but not yet freed, whether they run on their own thread or inline.
    // screenshot_shutdown waits for this to drop to zero.
    std::atomic<int32_t> writers{0};
    // The stem of the newest queued job. Together with counter it keeps names apart for jobs
    // queued within the same second, before either file is on disk.
    char last_stem[24];
    uint32_t counter;
    uint64_t listener; // on "input:action"
    // Stays true after screenshot_shutdown, because the mutex and condition are kept for the rest
    // of the run and must not be initialised twice.
    bool started;
    const char *refusal; // static text once requests are refused
};

static _shot_state_t g_shot;

static void _shot_action_handle(event_t *event, void *user);

// Makes a timestamp usable as a file name: spaces become underscores and colons, which Windows
// forbids in names, become dots, so "12:30 pm" gives "12.30_pm". The result is cut to fit size,
// and a null or empty timestamp gives "screenshot".
void screenshot_stem_make(const char *timestamp, char *out, size_t size)
{
    if (!timestamp || !timestamp[0]) {
        snprintf(out, size, "%s", "screenshot");
        return;
    }
    size_t n = 0;
    for (; timestamp[n] && n + 1 < size; n++)
        out[n] = timestamp[n] == ' ' ? '_' : timestamp[n] == ':' ? '.' : timestamp[n];
    out[n] = 0;
}

// The CRC-32 that PNG chunks use, with the lookup table built on first use. The inversions on
// entry and exit let a caller pass 0 to start, or an earlier result to continue over more bytes.
static uint32_t _crc32(const uint8_t *bytes, size_t size, uint32_t crc)
{
    static uint32_t table[256];
    static std::atomic<bool> made{false};
    if (!made.load(std::memory_order_acquire)) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        // The release store pairs with the acquire load above, so a thread that sees the flag set
        // also sees the filled table.
        made.store(true, std::memory_order_release);
    }
    crc = ~crc;
    for (size_t i = 0; i < size; i++)
        crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// PNG stores chunk lengths and CRCs with the most significant byte first, whatever the machine's
// own order.
static void _be32(uint8_t *at, uint32_t value)
{
    at[0] = (uint8_t)(value >> 24);
    at[1] = (uint8_t)(value >> 16);
    at[2] = (uint8_t)(value >> 8);
    at[3] = (uint8_t)value;
}

// Encodes tightly packed 8-bit RGB rows and, when meta is given, splices it in as an iTXt chunk
// right after IHDR. The caller owns the result and frees it with mem_free; on failure it gets null
// and a size of 0.
uint8_t *screenshot_png_build(const uint8_t *rgb, uint32_t width, uint32_t height, const char *meta, size_t *out_size)
{
    *out_size = 0;
    // The width limit keeps the stride of width * 3 inside an int: the largest width allowed,
    // 715827882, gives 2147483646.
    if (!rgb || !width || !height || width > 0x7FFFFFFF / 3 || height > 0x7FFFFFFF)
        return nullptr;
    int length = 0;
    unsigned char *png = stbi_write_png_to_mem(rgb, (int)(width * 3), (int)width, (int)height, 3, &length);
    if (!png || length <= _IHDR_END) {
        free(png);
        return nullptr;
    }
    size_t keyword = strlen(_KEYWORD), text = meta ? strlen(meta) : 0;
    // The 17 extra bytes are 4 length, 4 type, 5 zero bytes inside the data and 4 CRC. With the
    // 7-letter keyword and 100 bytes of meta the file grows by 124.
    size_t total = (size_t)length + (meta ? keyword + text + 17 : 0);
    uint8_t *file = (uint8_t *)mem_alloc(total);
    if (!file) {
        free(png);
        return nullptr;
    }
    if (!meta) {
        memcpy(file, png, (size_t)length);
    } else {
        memcpy(file, png, _IHDR_END);
        uint8_t *chunk = file + _IHDR_END;
        // The length field counts the chunk's data only, without type or CRC: 7 + 5 + 100 = 112
        // for 100 bytes of meta.
        _be32(chunk, (uint32_t)(keyword + 5 + text));
        memcpy(chunk + 4, "iTXt", 4);
        uint8_t *data = chunk + 8;
        memcpy(data, _KEYWORD, keyword);
        memset(data + keyword, 0, 5); // terminator, no compression, method, language, translated keyword
        memcpy(data + keyword + 5, meta, text);
        // The CRC covers the type and the data but not the length field, hence the start at chunk
        // + 4 and the extra 4 bytes.
        _be32(data + keyword + 5 + text, _crc32(chunk + 4, 4 + keyword + 5 + text, 0));
        memcpy(data + keyword + 5 + text + 4, png + _IHDR_END, (size_t)length - _IHDR_END);
    }
    free(png);
    *out_size = total;
    return file;
}

// "seed" of the running single-play world's world.json, when there is one.
static bool _seed_get(int64_t *out)
{
    char key[128];
    const char *base = worlds_base_path_get();
    if (!base || !launcher_singleplayer_world_get(key, sizeof key))
        return false;
    std::string path = std::string(base) + "/" + key + "/world.json";
    size_t size = 0;
    char *text = file_read_alloc(path.c_str(), &size);
    if (!text)
        return false;
    json_doc_t doc;
    bool ok = json_parse(&doc, text, size, nullptr, nullptr) && doc.IsObject();
    mem_free(text);
    const json_value_t *seed = ok ? json_member(&doc, "seed") : nullptr;
    // Seeds above the signed range are accepted too and keep their 64 bits in the cast below, so
    // 18446744073709551615 comes out as -1. Other types, such as strings or fractions, count as no
    // seed.
    if (!seed || !(seed->IsInt64() || seed->IsUint64()))
        return false;
    *out = seed->IsInt64() ? seed->GetInt64() : (int64_t)seed->GetUint64();
    return true;
}

// Describes the moment of the shot as indented JSON. screenshot_frame_deliver calls it before
// handing the job to a writer, so camera, time and weather are read close to the captured frame
// and not when the file is written. Sections whose source has nothing to report are left out. Null
// on a failed allocation, in which case the PNG is written without the text.
static char *_shot_meta_build(void)
{
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buffer);
    w.SetIndent(' ', 2);
    uint8_t uuid[16];
    char player[64];
    client_identity_get(uuid, player, sizeof player);
    w.StartObject();
    w.Key("player");
    w.String(player);
    w.Key("version");
    w.String(version_number_get());
    w.Key("commit");
    w.String(version_commit_get());
    int64_t seed = 0;
    if (_seed_get(&seed)) {
        w.Key("seed");
        w.Int64(seed);
    }
    double pos[3];
    uint16_t dim = 0;
    if (renderer_camera_position_get(pos) && renderer_player_dim_get(&dim)) {
        w.Key("position");
        w.StartObject();
        w.Key("x");
        w.Double(pos[0]);
        w.Key("y");
        w.Double(pos[1]);
        w.Key("z");
        w.Double(pos[2]);
        w.Key("dim");
        w.Uint(dim);
        w.EndObject();
    }
    float dir[3], pitch = 0, yaw = 0;
    if (renderer_camera_direction_get(dir, &pitch, &yaw)) {
        w.Key("direction");
        w.StartObject();
        w.Key("x");
        w.Double(dir[0]);
        w.Key("y");
        w.Double(dir[1]);
        w.Key("z");
        w.Double(dir[2]);
        w.Key("pitch");
        w.Double(pitch);
        w.Key("yaw");
        w.Double(yaw);
        w.EndObject();
    }
    renderer_time_debug_t time{};
    if (renderer_time_debug_get(&time)) {
        w.Key("time");
        w.StartObject();
        w.Key("tick");
        w.Uint64(time.tick);
        w.Key("day");
        w.Uint64(time.day);
        w.Key("time_of_day");
        w.Double(time.time_of_day);
        if (time.season[0]) {
            w.Key("season");
            w.String(time.season);
        }
        w.EndObject();
    }
    uint32_t weather_id = 0;
    float intensity = 0.0f;
    renderer_wx_debug_get(&weather_id, &intensity);
    // Weather id 0 is not looked up; it and unknown ids are written as an empty id, so the weather
    // object is present in every result.
    const weather_def_t *def = weather_id ? weather_def_by_id((uint16_t)weather_id) : nullptr;
    w.Key("weather");
    w.StartObject();
    w.Key("id");
    w.String(def && def->id ? def->id : "");
    w.Key("intensity");
    w.Double(intensity);
    w.EndObject();
    w.EndObject();
    size_t n = buffer.GetSize();
    char *text = (char *)mem_alloc(n + 1);
    if (text) {
        memcpy(text, buffer.GetString(), n);
        text[n] = 0;
    }
    return text;
}

// Under the mutex: the next free name for a job queued now. A name whose file
// exists (an earlier run in the same second) moves on to the next counter.
static void _shot_name_make_locked(char *path, size_t size)
{
    char *timestamp = time_timestamp_create(true, true);
    char stem[24];
    screenshot_stem_make(timestamp, stem, sizeof stem);
    mem_free(timestamp);
    // A second job with the same stem raises the counter: the first gets stem.png, the next
    // stem_2.png. A new stem starts again at 1, which adds no suffix.
    if (strcmp(stem, g_shot.last_stem) == 0) {
        g_shot.counter++;
    } else {
        snprintf(g_shot.last_stem, sizeof g_shot.last_stem, "%s", stem);
        g_shot.counter = 1;
    }
    for (;;) {
        if (g_shot.counter <= 1)
            snprintf(path, size, "%s/%s.png", SCREENSHOT_DIR, stem);
        else
            snprintf(path, size, "%s/%s_%u.png", SCREENSHOT_DIR, stem, g_shot.counter);
        if (!file_exists(path) && !file_link_check(path))
            return;
        g_shot.counter++;
    }
}

// Encodes and saves one job, on the worker or on the waiting caller's thread. error is filled only
// when the result is false, and a job without pixels passes on the reason its capture failed.
static bool _shot_write(shot_job_t *job, char *error, size_t error_size)
{
    if (!job->pixels) {
        snprintf(error, error_size, "%s", job->error[0] ? job->error : "capture failed");
        return false;
    }
    size_t size = 0;
    uint8_t *file = screenshot_png_build(job->pixels, job->width, job->height, job->meta, &size);
    if (!file) {
        snprintf(error, error_size, "%s", "PNG encoding failed");
        return false;
    }
    // Writing beside the target and renaming afterwards means the final name appears only once the
    // data is complete. A failure in any of the three steps removes the temporary file.
    std::string tmp = std::string(job->path) + ".tmp";
    bool ok = file_dir_recursive_create(SCREENSHOT_DIR) && file_write_new_sync(tmp.c_str(), file, size) &&
              file_rename(tmp.c_str(), job->path);
    mem_free(file);
    if (!ok) {
        remove(tmp.c_str());
        snprintf(error, error_size, "cannot write %s", job->path);
    }
    return ok;
}

// The job owns its pixels, taken over in screenshot_frame_deliver, and its metadata text. Call it
// only when no other thread can still reach the job.
static void _shot_job_free(shot_job_t *job)
{
    mem_free(job->pixels);
    mem_free(job->meta);
    mem_free(job);
}

// Replaces the first "%s" of a translated line by hand instead of passing the line to snprintf as
// a format, so other percent signs in it stay plain text. "Saved %s!" with "a.png" gives "Saved
// a.png!". Without a placeholder the line is copied as it is and text is dropped.
void screenshot_chat_line(const char *format, const char *text, char *out, size_t size)
{
    if (!out || size == 0)
        return;
    const char *at = format ? strstr(format, "%s") : nullptr;
    if (!at) {
        snprintf(out, size, "%s", format ? format : "");
        return;
    }
    // The part before the placeholder is cut to 511 characters.
    int before = (int)(at - format) < 511 ? (int)(at - format) : 511;
    snprintf(out, size, "%.*s%s%s", before, format, text ? text : "", at + 2);
}

// Last stage of an async job: write, log, tell the chat if asked, free. It takes ownership of the
// job and also runs as a plain call from _shot_finish.
static void *_shot_worker(void *arg)
{
    shot_job_t *job = (shot_job_t *)arg;
    char error[SCREENSHOT_ERROR_MAX];
    bool ok = _shot_write(job, error, sizeof error);
    if (ok)
        logger_log(LOG_INFO, _SCREENSHOT_TAG, "Saved %s", job->path);
    else
        logger_log(LOG_WARN, _SCREENSHOT_TAG, "Screenshot %s failed: %s", job->path, error);
    if (job->chat) {
        char line[512];
        screenshot_chat_line(job->chat_texts[ok ? 0 : 1], ok ? job->path : error, line, sizeof line);
        chat_client_message(line);
    }
    _shot_job_free(job);
    // Lowered last, after the job is freed, so a shutdown that sees zero knows this writer has
    // finished with its job.
    g_shot.writers.fetch_sub(1);
    return nullptr;
}

// Hands a delivered or failed job on: its writer for an async job, its waiting caller otherwise.
static void _shot_finish(shot_job_t *job)
{
    // The translated lines are copied into the job here, so the writer thread needs no locale
    // lookup of its own.
    if (job->chat) {
        snprintf(job->chat_texts[0], SCREENSHOT_CHAT_MAX, "%s", locale_get("base:chat.screenshot_saved"));
        snprintf(job->chat_texts[1], SCREENSHOT_CHAT_MAX, "%s", locale_get("base:chat.screenshot_failed"));
    }
    if (job->async) {
        // Raised before the thread exists; otherwise a fast worker could lower it first, or a
        // shutdown could miss a writer about to start.
        g_shot.writers.fetch_add(1);
        // A failed capture has nothing to encode, so it gets no thread and is reported inline. The
        // same inline call takes over when no thread can be created, and then the file is written
        // on this thread.
        thread_t *thread = job->pixels ? thread_create(_shot_worker, job) : nullptr;
        if (thread)
            thread_detach(thread);
        else
            _shot_worker(job);
        return;
    }
    thread_mutex_lock(&g_shot.mutex);
    // From here the job belongs to the waiting caller, which may free it once the lock is
    // released, so it must not be touched again. Waiters share one condition, so all are woken and
    // each checks its own job.
    job->done = 1;
    thread_cond_broadcast(&g_shot.cond);
    thread_mutex_unlock(&g_shot.mutex);
}

// The first call creates the lock and condition; later calls only lift the refusal and listen
// again if shutdown removed the listener. False only when the lock or condition cannot be made.
bool screenshot_init(void)
{
    if (g_shot.started) {
        // A graphics front started again after a shut-down serves requests again.
        thread_mutex_lock(&g_shot.mutex);
        g_shot.refusal = nullptr;
        thread_mutex_unlock(&g_shot.mutex);
        if (!g_shot.listener)
            g_shot.listener = events_listen(events_type_register("input:action"), _shot_action_handle, nullptr);
        return true;
    }
    if (!thread_mutex_init(&g_shot.mutex))
        return false;
    if (!thread_cond_init(&g_shot.cond)) {
        thread_mutex_destroy(&g_shot.mutex);
        return false;
    }
    g_shot.head = g_shot.tail = nullptr;
    g_shot.last_stem[0] = 0;
    g_shot.counter = 0;
    g_shot.refusal = nullptr;
    // Set before listening, because a key press that arrives earlier would be turned away by
    // _shot_queue.
    g_shot.started = true;
    g_shot.listener = events_listen(events_type_register("input:action"), _shot_action_handle, nullptr);
    return true;
}

// Looks at the oldest job without removing it, so the renderer knows whether to capture this frame
// and whether to draw the interface. out_hide_ui is left untouched when nothing waits.
bool screenshot_frame_pending(uint8_t *out_hide_ui)
{
    if (!g_shot.started)
        return false;
    thread_mutex_lock(&g_shot.mutex);
    bool pending = g_shot.head != nullptr;
    if (pending && out_hide_ui)
        *out_hide_ui = g_shot.head->hide_ui;
    thread_mutex_unlock(&g_shot.mutex);
    return pending;
}

// Takes ownership of pixels and gives them to the oldest job, or frees them when no job waits, for
// instance because the queue was failed in the meantime. Null pixels mean the capture failed, with
// reason as the explanation.
void screenshot_frame_deliver(uint8_t *pixels, uint32_t width, uint32_t height, const char *reason)
{
    shot_job_t *job = nullptr;
    if (g_shot.started) {
        thread_mutex_lock(&g_shot.mutex);
        job = g_shot.head;
        if (job) {
            g_shot.head = job->next;
            if (!g_shot.head)
                g_shot.tail = nullptr;
            job->next = nullptr;
        }
        thread_mutex_unlock(&g_shot.mutex);
    }
    if (!job) {
        mem_free(pixels);
        return;
    }
    job->pixels = pixels;
    job->width = width;
    job->height = height;
    if (pixels)
        job->meta = _shot_meta_build();
    else
        snprintf(job->error, sizeof job->error, "%s", reason && reason[0] ? reason : "capture failed");
    // Runs without the lock, since _shot_finish takes it for a waiting caller and may write a
    // whole file inline.
    _shot_finish(job);
}

// Fails each job queued so far. The list is detached under the lock and finished outside it,
// because _shot_finish locks the same mutex.
void screenshot_pending_fail(const char *message)
{
    if (!g_shot.started)
        return;
    thread_mutex_lock(&g_shot.mutex);
    shot_job_t *job = g_shot.head;
    g_shot.head = g_shot.tail = nullptr;
    thread_mutex_unlock(&g_shot.mutex);
    while (job) {
        // Read before finishing, since _shot_finish may free the job or pass it to a caller that
        // does.
        shot_job_t *next = job->next;
        job->next = nullptr;
        snprintf(job->error, sizeof job->error, "%s", message ? message : "capture failed");
        _shot_finish(job);
        job = next;
    }
}

// Keeps the pointer and not a copy, so message has to stay valid until screenshot_init clears it.
// A null message fails the waiting jobs but leaves new requests open.
void screenshot_refuse(const char *message)
{
    if (!g_shot.started)
        return;
    thread_mutex_lock(&g_shot.mutex);
    // Set before the queue is emptied: a request then either got in earlier and is failed below,
    // or sees the refusal. The other order could leave a waiting caller queued with no frame to
    // come.
    g_shot.refusal = message;
    thread_mutex_unlock(&g_shot.mutex);
    screenshot_pending_fail(message);
}

// Stops key presses first, then refuses and fails requests, then gives writers time to end. The
// lock and condition stay, as callers of screenshot_take may still be using them.
void screenshot_shutdown(void)
{
    if (!g_shot.started)
        return;
    if (g_shot.listener)
        events_unlisten(g_shot.listener);
    g_shot.listener = 0;
    screenshot_refuse("the client is shutting down");
    // At most 500 naps of 10 ms, about five seconds; after that it returns even if a writer is
    // still busy.
    for (int i = 0; i < 500 && g_shot.writers.load() > 0; i++)
        thread_sleep_ms(10);
}

// Queues a job; NULL with the reason in error when it cannot be.
static shot_job_t *_shot_queue(bool hide_ui, bool async, bool chat, char *path, size_t path_size, char *error,
                               size_t error_size)
{
    // Comes before any locking, because the mutex does not exist until screenshot_init has run.
    if (!g_shot.started) {
        snprintf(error, error_size, "%s", "screenshots are unavailable (no graphics)");
        return nullptr;
    }
    shot_job_t *job = (shot_job_t *)mem_calloc_q(1, sizeof(shot_job_t));
    if (!job) {
        snprintf(error, error_size, "%s", "out of memory");
        return nullptr;
    }
    job->hide_ui = hide_ui ? 1 : 0;
    job->async = async ? 1 : 0;
    job->chat = chat ? 1 : 0;
    thread_mutex_lock(&g_shot.mutex);
    if (g_shot.refusal) {
        // Nothing will deliver this request any more.
        snprintf(error, error_size, "%s", g_shot.refusal);
        thread_mutex_unlock(&g_shot.mutex);
        mem_free(job);
        return nullptr;
    }
    // Naming and linking happen under one lock, so two requests at the same moment cannot be given
    // the same counter.
    _shot_name_make_locked(job->path, sizeof job->path);
    if (g_shot.tail)
        g_shot.tail->next = job;
    else
        g_shot.head = job;
    g_shot.tail = job;
    // An async job may be written and freed as soon as the lock is let go.
    if (path && path_size)
        snprintf(path, path_size, "%s", job->path);
    thread_mutex_unlock(&g_shot.mutex);
    return job;
}

// Event thread: the screenshot action's press; "mod1" held leaves the interface out.
static void _shot_action_handle(event_t *event, void *user)
{
    (void)user;
    if (!event || !event->payload || event->size < 2)
        return;
    const uint8_t *payload = (const uint8_t *)event->payload;
    // Byte 0 is the action slot and byte 1 is nonzero for a press, so releases and other actions
    // are ignored.
    if (payload[0] != INPUT_SCREENSHOT || payload[1] == 0)
        return;
    char error[SCREENSHOT_ERROR_MAX];
    // Queued as async, so the event thread does not wait for a frame, with the outcome announced
    // in chat.
    if (!_shot_queue(input_action_active(INPUT_MOD1), true, true, nullptr, 0, error, sizeof error))
        logger_log(LOG_WARN, _SCREENSHOT_TAG, "Screenshot failed: %s", error);
}

// Without wait, true means only that the job was queued; a later failure shows up in the log. With
// wait, it blocks until a frame is delivered or the job fails, then writes the file on the calling
// thread. The thread that delivers frames must not call it with wait, as it would wait for itself.
bool screenshot_take(bool hide_ui, bool wait, char *path, size_t path_size, char *error, size_t error_size)
{
    if (path && path_size)
        path[0] = 0;
    shot_job_t *job = _shot_queue(hide_ui, !wait, false, path, path_size, error, error_size);
    if (!job)
        return false;
    // The job may already be freed by its writer here, so only the pointer's being non-null was
    // tested.
    if (!wait)
        return true;
    thread_mutex_lock(&g_shot.mutex);
    // The loop is needed because the broadcast also wakes callers whose own job is not done, and a
    // condition may wake without cause.
    while (!job->done)
        thread_cond_wait(&g_shot.cond, &g_shot.mutex);
    thread_mutex_unlock(&g_shot.mutex);
    bool ok = _shot_write(job, error, error_size);
    if (ok)
        logger_log(LOG_INFO, _SCREENSHOT_TAG, "Saved %s", job->path);
    _shot_job_free(job);
    return ok;
}
