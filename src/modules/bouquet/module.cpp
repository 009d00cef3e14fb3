/*
 * Builds the bouquet module: each use case gets a pointer back to it, and New returns it owned by
 * a unique_ptr.
 */
#include "modules/bouquet/module.h"

namespace vekplane::modules::bouquet {

Module::Module(app::App* app)
    : App(app),
      CreateBouquet(this),
      UpdateBouquet(this),
      DeleteBouquet(this),
      FindBouquetByID(this),
      ListBouquets(this) {}

std::unique_ptr<Module> New(app::App* app) { return std::make_unique<Module>(app); }

}  // namespace vekplane::modules::bouquet
