// Block set fixture: block definitions written as JSON files into a temporary
// asset folder and loaded into the real block registry, for tests of modules
// that read block definitions (machine networks, physics). Needs the intern
// arena and the event bus running (log_env_t with events).
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/test_support.h"

class block_set_t {
public:
    block_set_t() = default;
    ~block_set_t() { stop(); }
    block_set_t(const block_set_t &) = delete;
    block_set_t &operator=(const block_set_t &) = delete;

    // One block "ns:<name>" from its JSON text; call before start().
    void add(const std::string &name, const std::string &json);
    // Loads the folder and starts the block registry.
    void start();
    // Shuts the registry and the asset store down; safe to call twice.
    void stop();
    // The id of "ns:<name>", 0 when it is not registered.
    uint16_t id(const std::string &name) const;

private:
    temp_dir_t dir_;
    bool started_ = false;
};
