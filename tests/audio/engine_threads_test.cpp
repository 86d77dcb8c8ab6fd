// The engine with SDL's dummy device running its own audio thread: console
// threads start, retarget and stop voices while the main thread updates and
// the device mixes; every sound ends and every slot is freed.
#include "tests/audio/audio_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class AudioThreads : public audio_env_t {
protected:
    void SetUp() override
    {
        audio_env_t::SetUp();
        sound_put("base:sounds/short", wav_bytes(48000, 2, std::vector<float>(2400 * 2, 0.25f)));
        SDL_PauseAudioDevice(g_audio.device, 0); // the device mixes from here on
    }

    // Updates until no voice is busy; false after ten seconds.
    static bool settle()
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            audio_update();
            bool busy = false;
            {
                std::lock_guard<std::mutex> hold(g_audio_voice_lock);
                for (const audio_voice_t &v : g_audio.voices)
                    busy = busy || v.state != AUDIO_FREE;
            }
            if (!busy)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
};

TEST_F(AudioThreads, DeviceConsumesSoundsWhileThreadsControlThem)
{
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> started{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; t++) {
        workers.emplace_back([&, t] {
            float pos[3] = {(float)t, 0, 0};
            for (int i = 0; i < 300 && !stop.load(); i++) {
                uint32_t h = t == 0 ? audio_play("base:sounds/short", AUDIO_CH_UI, nullptr)
                                    : audio_emit("base:sounds/short", AUDIO_CH_INTERACTION, pos, nullptr);
                if (h)
                    started.fetch_add(1);
                audio_gain_set(h, 0.5f, 0.01f);
                audio_rate_set(h, 1.5f, 0.01f);
                audio_pos_set(h, pos);
                if (i % 3 == 0)
                    audio_stop(h, 0.01f);
                (void)audio_playing(h);
                (void)audio_device_get();
                (void)audio_channel_volume_get(AUDIO_CH_UI);
            }
            finished.fetch_add(1);
        });
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (finished.load() < 3 && std::chrono::steady_clock::now() < until) {
        audio_update();
        audio_reverb_set(0.5f);
        audio_lowpass_set(0.2f);
        std::this_thread::yield();
    }
    stop.store(true);
    for (std::thread &w : workers)
        w.join();
    EXPECT_GT(started.load(), 0u);
    // Everything left plays out on the device's own thread.
    EXPECT_TRUE(settle());
    std::lock_guard<std::mutex> hold(g_audio_cache_lock);
    EXPECT_EQ(g_audio.retired, nullptr);
}

} // namespace
