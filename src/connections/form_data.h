// Pieces of multipart/form-data bodies shared by the backends that upload
// with them: the filename as a part header carries it, and a boundary.
#pragma once

#include <string>

// The name with '"', CR and LF percent-encoded, so it cannot end the quoted
// filename or the header line it stands in.
std::string form_data_filename(const std::string& name);

// A fresh boundary for one request ("====" and 36 random characters), so
// that no file's bytes can contain it by design.
std::string form_data_boundary();
