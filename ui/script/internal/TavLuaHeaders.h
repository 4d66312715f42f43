// Lua 5.2's C headers, for the script folder only.

#pragma once

#include <lua5.2/lua.hpp>
