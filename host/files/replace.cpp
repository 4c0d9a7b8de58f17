// Image files of the reference host: writing goes to a temporary file beside
// the target, which is renamed over it only once every byte is written and
// the file closed, so a failed save leaves an existing file as it was and no
// temporary behind (platform/replace_file.h says what else it guarantees).
#include "host/files/internal.h"
#include "platform/replace_file.h"

namespace qhost {
namespace imagefiles {

// Writes the bytes to a new file beside the target and renames it over the
// target, through the one helper every output of this project uses: on any
// failure the temporary is removed and the target untouched.
bool WriteThroughTemporary(const std::string& path, const Bytes& bytes, std::string* why) {
  return vantrel::ReplaceFileContents(path, bytes.data(), bytes.size(), false, why);
}

}  // namespace imagefiles
}  // namespace qhost
