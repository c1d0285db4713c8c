// Reading the start of an open file, up to a bound, so a legacy file that is longer than anything
// it could stand for (a sparse file included) is never read whole. Blocking; any thread.
#pragma once

#include <cstdint>

#include "crypto/sha256.hpp"
#include "files/held_bytes.hpp"
#include "files/io_error.hpp"

namespace launcher::migration {

// At most `max_bytes` bytes from the descriptor's position; fewer only at the end of the file.
// Resumes calls a signal interrupted. When `digest` is given, every block read is fed to it as it
// lands, while it is still in the cache, so that hashing the answer needs no second pass over it.
// The bytes are read into `buffer`'s room (whatever it held is dropped): a buffer passed from one
// read to the next takes no new memory for files that fit in it.
files::IoResult<files::HeldBytes> read_fd_prefix(int fd, std::uint64_t max_bytes,
                                                 crypto::Sha256* digest = nullptr,
                                                 files::HeldBytes buffer = {});

}  // namespace launcher::migration
