// The Qt host's search results list (the hosted control kSearchHitsControl
// of SearchHits.h).
#pragma once

namespace orbisk::app {

// Registers the list's factory with the Qt host; on the main thread, before
// a window that shows search results renders.
void registerSearchHitsList();

} // namespace orbisk::app
