#ifndef VEKPLANE_MODELS_SETTING_H_
#define VEKPLANE_MODELS_SETTING_H_

// The two statements of the `settings` table (key and text value rows over
// the panel settings' built-in defaults, modules/setting): reading rows as a
// map and writing one key. Neither touches the cache entry that the
// settings store keeps; a caller of SettingPut drops it itself.
//
// Stateless; runs through the Q it is given.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "models/models.h"

namespace vekplane::models {

// Key to value text (NULL as ""): every row without a key list, only the
// listed keys with one (an empty list matches no row).
Result<std::map<std::string, std::string>> SettingsPluck(
    const Q& q, const std::optional<std::vector<std::string>>& keys = std::nullopt);

// Updates the key's value and updated_at when it has a row, else inserts it
// with both times set to one reading of the clock. Two tasks inserting the
// same new key at once: the second fails on the primary key.
Error SettingPut(const Q& q, std::string_view key, std::string_view value);

}  // namespace vekplane::models

#endif  // VEKPLANE_MODELS_SETTING_H_
