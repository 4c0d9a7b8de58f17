// The version resource of vantrel.dll, as Windows reads it for the file's
// properties: the fixed file version and the product's strings.
#include "platform/windows_lean.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string DllPath() {
  const char* dir = std::getenv("VANTREL_BUILD_DIR");
  // An unset variable and an empty one both fall back to "..", which is resolved against the
  // current directory.
  return std::string(dir != nullptr && *dir != '\0' ? dir : "..") + "/vantrel.dll";
}

std::string StringValue(const std::vector<char>& info, const char* name) {
  char* value = nullptr;
  UINT size = 0;
  // The block name is a language and a code page in hex: 0409 is US English, 04B0 is 1200,
  // Unicode. Strings stored under another pair are not found and give "(none)".
  const std::string key = std::string("\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueA(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &size) || value == nullptr) {
    return "(none)";
  }
  // The value points into info, so it is returned as a copy that can outlive the buffer.
  return std::string(value);
}

TEST(VersionResource, TheDllCarriesItsFileVersionAndProductName) {
  const std::string path = DllPath();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  ASSERT_GT(size, 0u) << path << " has no version resource";
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data()));

  // Also points into info, which must stay alive and unresized while the fields are read.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &fixedSize));
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  char version[64];
  // Each DWORD packs two 16-bit parts, high word first: MS 0x00010002 with LS 0x00030004 prints
  // "1.2.3". The fourth part is not compared.
  std::snprintf(version, sizeof version, "%lu.%lu.%lu", static_cast<unsigned long>(HIWORD(fixed->dwFileVersionMS)),
                static_cast<unsigned long>(LOWORD(fixed->dwFileVersionMS)),
                static_cast<unsigned long>(HIWORD(fixed->dwFileVersionLS)));
  EXPECT_EQ(std::string(version), VANTREL_VERSION);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

  EXPECT_EQ(StringValue(info, "ProductName"), "Vantrel");
  EXPECT_EQ(StringValue(info, "FileVersion"), VANTREL_VERSION);
  EXPECT_EQ(StringValue(info, "ProductVersion"), VANTREL_VERSION);
  EXPECT_EQ(StringValue(info, "OriginalFilename"), "vantrel.dll");
}

}  // namespace
