// libcurl for the `orbisk` program, loaded when first needed rather than at
// process start: the program links this stand-in for the libcurl functions
// that its engines and updater call, so the library and its dependencies stay
// out of the start-up path (before the drives start, nothing uses them).
#pragma once

namespace orbisk::app {

// Loads libcurl on a thread of its own, so the engines find it loaded; a
// call made meanwhile waits for it. The thread ends by itself; the program's
// end joins it. Later calls do nothing.
void preloadCurl();

} // namespace orbisk::app
