#ifndef VEKPLANE_MODULES_BOUQUET_MODULE_H_
#define VEKPLANE_MODULES_BOUQUET_MODULE_H_

// Module is the bouquet domain (bouquet.h). Built once by the kernel with
// New; not copyable or movable (the use cases point at it). No state of its
// own: any thread.

#include <memory>

#include "app/app.h"
#include "modules/bouquet/bouquet.h"

namespace vekplane::modules::bouquet {

class Module {
 public:
  explicit Module(app::App* app);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  app::App* App;
  CreateBouquetAction CreateBouquet;
  UpdateBouquetAction UpdateBouquet;
  DeleteBouquetAction DeleteBouquet;
  FindBouquetByIdQuery FindBouquetByID;
  ListBouquetsQuery ListBouquets;
};

std::unique_ptr<Module> New(app::App* app);

}  // namespace vekplane::modules::bouquet

#endif  // VEKPLANE_MODULES_BOUQUET_MODULE_H_
