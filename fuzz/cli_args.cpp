// qorvane's command line: the input, split at zero bytes, is the argument
// list of the real program (its main, renamed), run against the built
// module. It runs in a scratch folder of its own that is emptied after each
// input; arguments that name another folder or another module are left out,
// so nothing outside that folder is read, written or loaded.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

int qorvane_main(int argc, char** argv);

namespace fs = std::filesystem;

namespace {

// Made on first use and removed when the run ends. The path is never freed:
// the handler that removes the folder runs after the destructors of the
// statics made before it.
const fs::path* g_scratch = nullptr;

extern "C" void RemoveScratch() {
  std::error_code ec;
  if (g_scratch != nullptr) fs::remove_all(*g_scratch, ec);
}

const fs::path& Scratch() {
  if (g_scratch == nullptr) {
    const char* tmp = std::getenv("TMPDIR");
    g_scratch = new fs::path(fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                             ("vantrel_fuzz_cli_" + std::to_string(static_cast<long>(getpid()))));
    fs::create_directories(*g_scratch);
    std::atexit(RemoveScratch);
  }
  return *g_scratch;
}

bool Allowed(const std::string& a) {
  if (a.find('/') != std::string::npos || a.find('\\') != std::string::npos) return false;
  if (a.rfind("--plugin", 0) == 0) return false;
  return true;
}

}  // namespace

// The coverage counters of the instrumented module must outlive every host
// that loads and lets go of it: it is held loaded for the whole run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (dlopen(VANTREL_FUZZ_PLUGIN, RTLD_NOW | RTLD_NODELETE) == nullptr) {
    std::fprintf(stderr, "fuzz_cli_args: cannot load %s: %s\n", VANTREL_FUZZ_PLUGIN, dlerror());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  std::vector<std::string> args = {"qorvane", "--plugin", VANTREL_FUZZ_PLUGIN, "--no-progress"};
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  args.push_back(cur);
  if (args.size() > 24) return 0;
  for (size_t i = 4; i < args.size(); ++i) {
    // The argument after "--plugin" could be given as a separate word.
    if (!Allowed(args[i])) return 0;
  }

  std::error_code ec;
  const fs::path previous = fs::current_path(ec);
  fs::current_path(Scratch(), ec);
  if (ec) return 0;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const int status = qorvane_main(static_cast<int>(args.size()), argv.data());
  if (status < 0 || status > 2) {
    std::fprintf(stderr, "fuzz_cli_args: exit status %d\n", status);
    std::abort();
  }
  for (const auto& e : fs::directory_iterator(Scratch(), ec)) fs::remove_all(e.path(), ec);
  fs::current_path(previous, ec);
  return 0;
}
