// File: committed_view.h
// Whether every page of a mapped view of a section is committed. A section made with
// SEC_RESERVE maps whole, but a read of a page its maker never committed raises an access
// violation in whichever thread touches it first; a view of a section another process made is
// checked with this before anything in it is used.
#ifndef IPC_DRIVER_COMMITTED_VIEW_H_
#define IPC_DRIVER_COMMITTED_VIEW_H_

#include <cstddef>

namespace pexa {

// True when the `size` bytes at `view` (a view of a section, mapped in this process) lie in
// committed pages of that one view; false for a null view or a size of 0.
bool IsWholeViewCommitted(const void* view, size_t size);

}  // namespace pexa

#endif  // IPC_DRIVER_COMMITTED_VIEW_H_
