#include "base/buffers.h"

namespace bindelta {

// Windows gives large pages only to a process holding the "Lock pages in
// memory" privilege, and only for memory allocated as such, not as advice
// on memory already had.
void prefer_huge_pages(void*, std::size_t) noexcept {}

}  // namespace bindelta
