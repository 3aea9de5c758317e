// FreedBlockWatch: what the heap blocks a test gives back still hold.
//
// FreedBlockWatch.cpp replaces the global operator new and delete (scalar
// and array; the aligned ones are left to the library), so it is compiled
// into the few test programs that use it and into no library: a program
// that links it has every allocation of its own go through it. While armed,
// each block given back through operator delete is searched, before it is
// freed, for the armed bytes; blocks from malloc and free directly are not
// seen. One watch at a time, from one thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace freed_block_watch {

// From now on, counts the blocks given back that hold `pattern` (1 to 64
// bytes; longer is cut). Counting starts from 0.
void Arm(std::string_view pattern);
// Stops counting; returns how many blocks held the pattern since Arm.
size_t Disarm();

} // namespace freed_block_watch
