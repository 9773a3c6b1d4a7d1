// Windows: the C runtime allocates every thread's memory from the one
// process heap already.
#include "platform/heap.h"

namespace plat {

void UseOneHeap() {}

}  // namespace plat
