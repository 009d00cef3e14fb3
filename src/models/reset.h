#ifndef VEKPLANE_MODELS_RESET_H_
#define VEKPLANE_MODELS_RESET_H_

// The tables of the reset (Q::WipeAllData in models.h).

#include <string>
#include <vector>

namespace vekplane::models {

// The tables WipeAllData empties, in its order (children before parents, so
// that deleting in this order never trips a foreign key): every table of the
// schema but `migrations` and `settings`. Immutable; safe from any thread.
const std::vector<std::string>& DataTables();

}  // namespace vekplane::models

#endif  // VEKPLANE_MODELS_RESET_H_
