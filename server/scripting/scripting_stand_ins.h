// Server scripting services the server program calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/scripting/climate_commands.h"
#include "server/scripting/entity_vm.h"
#include "server/scripting/server_bindings.h"
#include "server/scripting/server_commands.h"
#include "server/scripting/worlds_commands.h"
