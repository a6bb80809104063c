/*
 * Supplies the default folder lookup by mapping the settings tier onto the catalog's own enum; a
 * tier other than Big gets the Base entry.
 */
#include "models/models.h"
#include "session/translate/translate.h"

namespace translate {

DirectionFolders catalog_direction_folders() {
  return [](settings::MtModelTier tier) {
    const auto& entry = models::mt_catalog_entry(tier == settings::MtModelTier::Big ? models::MtModelTier::Big
                                                                                      : models::MtModelTier::Base);
    return entry.install.directions;
  };
}

}  // namespace translate
