// koch with the options a whole-program test gives it, where the built koch
// has them fixed:
//
//   koch_with_options --picture PATH [--picture-budget BYTES]
//                     [--head-budget BYTES]
//
// Serves on koch's port with koch's port lock, as koch does.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Server/serve.h"

namespace {

int usage() {
  std::fputs("usage: koch_with_options --picture PATH [--picture-budget BYTES] [--head-budget BYTES]\n", stderr);
  return 2;
}

// A whole number of bytes, at least 1; false for anything else.
bool bytes(const char* text, size_t& n) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v == 0 || *text == '-') return false;
  n = static_cast<size_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  koch::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (arg == "--picture") {
      options.PicturePath = value;
    } else if (arg == "--picture-budget") {
      if (!bytes(value, options.PictureBudgetBytes)) return usage();
    } else if (arg == "--head-budget") {
      if (!bytes(value, options.HeadBudgetBytes)) return usage();
    } else {
      return usage();
    }
  }
  if (options.PicturePath.empty() || options.PicturePath.front() != '/') return usage();
  return koch::Serve(options);
}
