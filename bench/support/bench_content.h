// Start-up shared by the benches that load content from a folder of files.
#pragma once

#include <string>

#include "engine/engine.h"

// Starts the services content loading needs (logs at errors only) and makes
// a fresh temporary content folder, whose path it returns; `name` tells the
// bench's folders apart in /tmp.
std::string bench_engine_start(engine_t *engine, const char *name);

// A fresh folder made from the mkdtemp pattern (ending "XXXXXX"); exits
// naming the bench when none can be made (a full disk, say).
std::string bench_temp_dir(const std::string &pattern);

// Writes a file, making its folders.
void bench_file_write(const std::string &path, const std::string &text);

// Loads the content written under the folder and builds the registries.
void bench_content_load(const std::string &dir);

// The base content's server folder, libplain's "assets" (under MAPLORN_SOURCE_DIR,
// the working folder or this file's tree); exits naming the bench when none is found.
std::string bench_server_assets_folder(const char *bench);
