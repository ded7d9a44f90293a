// The buffers a Batch keeps for its outputs, so that a step's arrays reuse the memory of
// the arrays the caller has dropped instead of freeing and allocating it at every step.
#pragma once

#include <cstddef>
#include <vector>

#include "gymcore/numpy_api.hpp"

namespace zoolab {

// Freed at every step, the arrays of a large batch leave a free top of the heap that glibc
// gives back to the system and faults in again at the next step, until something raises its
// trim threshold: kept here, they are never freed while the batch lives.
class OutputPool {
public:
    // A new C-contiguous, writeable array of `type` and shape `dims` over a kept buffer that
    // nothing outside the pool can reach any more, or a new buffer. Needs the GIL.
    Ref array(int ndim, const npy_intp* dims, int type);

private:
    std::vector<Ref> buffers_;  // uint8 arrays, each the base of what was handed out on it
    std::size_t next_ = 0;      // where the search starts: the oldest handed out, usually
};

}  // namespace zoolab
