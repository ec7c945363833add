// Builds the logging library's single implementation unit into the engine library.
// Third-party code: compiled without our warning flags.
#include <easylogging++.cc>
