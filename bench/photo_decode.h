// The benchmark's photographs as RGB bytes, the same on every platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vbench {

// The JPEG file at path as rows of RGB bytes; false with the reason.
bool DecodePhoto(const std::string& path, std::vector<uint8_t>* rgb, int32_t* width, int32_t* height,
                 std::string* error);

}  // namespace vbench
