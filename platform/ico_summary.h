#pragma once
// What an ICO file holds, as the tray's test hook reports it.

#include <string_view>

#include "common/json.h"

namespace velmo {

// {"bytes": the file's size, "sizes": the pixel size of each image it holds (0 in the directory
// means 256; none when the bytes are not an ICO file), "png": whether every image is stored as
// PNG}.
JsonRecord describeIcon(std::string_view ico);

}  // namespace velmo
