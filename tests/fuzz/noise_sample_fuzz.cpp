// Fuzz target of the noise channels: the first byte picks the type, fractal,
// cellular distance and return, the next eight give frequency, octaves,
// lacunarity, gain and jitter, the rest are float coordinates. Every sample,
// whatever the settings or coordinates (infinities and NaN included), lies in
// [-1, 1] and the batch calls agree with single samples.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/json.h"
#include "world/noise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 9)
        return 0;
    static const char *const types[] = {"OpenSimplex2", "OpenSimplex2S", "Cellular", "Perlin", "ValueCubic", "Value"};
    static const char *const fractals[] = {"None", "FBm", "Ridged", "PingPong"};
    static const char *const distances[] = {"Euclidean", "EuclideanSq", "Manhattan", "Hybrid"};
    static const char *const returns[] = {"CellValue", "Distance", "Distance2", "Distance2Add",
                                          "Distance2Sub", "Distance2Mul", "Distance2Div"};
    uint8_t pick = data[0];
    int16_t frequency, lacunarity, gain, jitter;
    memcpy(&frequency, data + 1, 2);
    memcpy(&lacunarity, data + 3, 2);
    memcpy(&gain, data + 5, 2);
    memcpy(&jitter, data + 7, 2);
    std::string json = std::string("{\"noise_type\":\"") + types[pick % 6] + "\",\"fractal_type\":\"" +
                       fractals[(pick / 6) % 4] + "\",\"cellular_distance\":\"" + distances[(pick / 24) % 4] +
                       "\",\"cellular_return\":\"" + returns[(pick / 7) % 7] +
                       "\",\"frequency\":" + std::to_string(frequency / 1000.0) +
                       ",\"octaves\":" + std::to_string(1 + (frequency & 7)) +
                       ",\"lacunarity\":" + std::to_string(lacunarity / 4096.0) +
                       ",\"gain\":" + std::to_string(gain / 16384.0) +
                       ",\"cellular_jitter\":" + std::to_string(jitter / 8192.0) + "}";
    json_doc_t doc;
    if (!json_parse(&doc, json.c_str(), json.size(), nullptr, nullptr))
        abort();
    noise_t *n = noise_create(&doc, pick * 0x9e3779b97f4a7c15ull);
    if (!n)
        abort();
    size_t count = (size - 9) / 12;
    std::vector<float> x(count), y(count), z(count), out(count);
    for (size_t i = 0; i < count; i++) {
        memcpy(&x[i], data + 9 + i * 12, 4);
        memcpy(&y[i], data + 13 + i * 12, 4);
        memcpy(&z[i], data + 17 + i * 12, 4);
    }
    noise_get_many(n, x.data(), y.data(), z.data(), count, out.data());
    for (size_t i = 0; i < count; i++) {
        float v = noise_get(n, x[i], y[i], z[i]);
        if (!(v >= -1.0f && v <= 1.0f))
            abort();
        if (out[i] != v && std::fabs(out[i] - v) > 1e-5f)
            abort();
    }
    noise_destroy(n);
    return 0;
}
