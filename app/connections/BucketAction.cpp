// A settings pane entry and its id.
#include "app/connections/BucketAction.h"

#include "app/connections/Drive.h"

namespace orbisk::app {

BucketAction::BucketAction(std::string name_, double height_, ui::Node view_)
    : id(createUniqueID()), name(std::move(name_)), height(height_), view(std::move(view_)) {}

} // namespace orbisk::app
