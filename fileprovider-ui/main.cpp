// orbisk-fileprovider-ui: the windows of the file-manager actions on a
// drive's items (FileProviderUI.h).
#include "fileprovider-ui/FileProviderUI.h"

int main(int argc, char** argv) { return orbisk::fpui::fileProviderUIMain(argc, argv); }
