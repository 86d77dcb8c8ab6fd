// Test helpers: temporary folders that clean up after themselves.
#pragma once

#include <string>

// A fresh folder under the system's temporary directory, removed with all it
// holds when the object goes away.
class temp_dir_t {
public:
    temp_dir_t();
    ~temp_dir_t();
    temp_dir_t(const temp_dir_t &) = delete;
    temp_dir_t &operator=(const temp_dir_t &) = delete;
    const std::string &path() const { return path_; }
    // path() + "/" + rel
    std::string file(const std::string &rel) const { return path_ + "/" + rel; }
    // Writes text to rel, creating the folders on the way.
    void write(const std::string &rel, const std::string &text) const;

private:
    std::string path_;
};

std::string test_read_file(const std::string &path);
// The last bytes of a text (all of it when shorter), for failure messages.
std::string test_tail(const std::string &text, size_t bytes);
