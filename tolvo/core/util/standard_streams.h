#pragma once
// The standard streams of a program are really its own. A program started with descriptor 0, 1
// or 2 closed would otherwise find a library's descriptor under that number: the start-up code
// of shared libraries opens descriptors before main, and each takes the lowest free number.
// Replies would then be read from, or written into, a descriptor that is not a stream at all.

namespace tolvo::core {

// Opens the null device on each of descriptors 0, 1 and 2 that is closed (0 for reading, 1 and
// 2 for writing). It makes system calls only, so it is safe before any initialiser has run; a
// descriptor that cannot be opened is left closed.
void null_device_on_closed_standard_streams(int argc, char** argv, char** envp);

}  // namespace tolvo::core

// Put once in a program's main file. The dynamic linker runs the executable's .preinit_array
// before the initialisers of the shared objects, and only an executable's array is run, so this
// cannot live in a library.
#define TOLVO_STANDARD_STREAMS_BEFORE_LIBRARIES()                                            \
  [[gnu::used, gnu::section(".preinit_array")]] static void (*tolvo_standard_streams_entry)( \
      int, char**, char**) = &::tolvo::core::null_device_on_closed_standard_streams
