#include "image_files.h"

namespace qhost {

// Not written yet.
bool ReadImageFile(const std::string& path, int32_t, Image*, std::string* error) {
  if (error) *error = path + ": image files are not supported yet";
  return false;
}
bool WriteImageFile(const std::string& path, const std::string&, const Image&, std::string* error) {
  if (error) *error = path + ": image files are not supported yet";
  return false;
}
bool CanWriteFormat(const std::string&, int32_t) { return false; }

}  // namespace qhost
