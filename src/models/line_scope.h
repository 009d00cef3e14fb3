#ifndef VEKPLANE_MODELS_LINE_SCOPE_H_
#define VEKPLANE_MODELS_LINE_SCOPE_H_

// Keeping a line's bouquet scope from widening behind its back. A line with
// bouquets reaches only their channels, and a line left with no bouquet
// reaches every channel, so deleting a line's last bouquet widens it. The
// bouquet deletion refuses that; these statements make its check hold
// against line writes and other deletions running at the same moment, in
// this process or another one on the same database.
//
// Under PostgreSQL they take row locks in one order, bouquets before lines:
//   - a bouquet deletion locks its bouquet row (FOR UPDATE), then the rows
//     of the lines linked to it (FOR UPDATE, by id), then re-checks;
//   - a line write locks the bouquets it will link (FOR KEY SHARE, by id),
//     then its own line row (FOR UPDATE), then writes its links.
// A deletion and a line write targeting the same bouquet so meet on that
// bouquet's row; two deletions sharing a line meet on the line's row and the
// later one re-checks what the earlier committed (each statement reads the
// latest committed state). Under SQLite the one connection is held by the
// transaction, so transactions never overlap and the statements do nothing.
//
// Run each inside the transaction that does the write.

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "models/models.h"

namespace vekplane::models {

// The bouquet deletion's locks (above).
Error LockBouquetForDelete(const Q& q, int64_t bouquetID);
// A line write's locks (above); tokenID 0 (a line not stored yet) locks only
// the bouquets.
Error LockLineForBouquetWrite(const Q& q, int64_t tokenID, const std::vector<int64_t>& bouquetIDs);
// The non-deleted lines, active or not, linked to this bouquet and to no
// other non-deleted bouquet.
Result<int64_t> CountLinesOnlyIn(const Q& q, int64_t bouquetID);

}  // namespace vekplane::models

#endif  // VEKPLANE_MODELS_LINE_SCOPE_H_
