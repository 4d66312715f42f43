// Test seams of the task manager. Not for production code.

#pragma once

#include <cstddef>

#include "KesExport.h"

namespace kes::testing {

// Appends a quit item (run-queue kind 0) to thread |key| without unregistering it.
KES_EXPORT void queueQuitItem(int key);
// The number of fibers the calling managed thread owns (created or adopted).
KES_EXPORT size_t ownedFiberCount();

}  // namespace kes::testing
