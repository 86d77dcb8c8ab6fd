// Test helpers: temporary folders that clean up after themselves.
#include "tests/support/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

temp_dir_t::temp_dir_t()
{
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string; path_ then takes the finished name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "maplorn-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

temp_dir_t::~temp_dir_t()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void temp_dir_t::write(const std::string &rel, const std::string &text) const
{
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
}

std::string test_tail(const std::string &text, size_t bytes)
{
    // For 10 characters and bytes 4 the tail starts at 6; the comparison avoids unsigned wrap on
    // shorter text.
    return text.substr(text.size() > bytes ? text.size() - bytes : 0);
}

std::string test_read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
