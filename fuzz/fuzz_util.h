// Helpers shared by the libFuzzer targets: invariant checks that stop the run, a scratch
// directory private to the fuzzing process, and small byte readers for structured inputs.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Stops the run with a message when an invariant does not hold; libFuzzer reports the abort as
// a crash and keeps the input that caused it.
#define FUZZ_CHECK(cond, msg)                                                              \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "invariant failed at %s:%d: %s\n  %s\n", __FILE__, __LINE__, #cond, \
                   std::string(msg).c_str());                                              \
      std::abort();                                                                        \
    }                                                                                      \
  } while (false)

namespace vorndb::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A directory that lives as long as the process, removed at normal exit. Placed on a memory
// file system when one is writable (faster, spares the disk); FUZZ_TMPDIR overrides the choice.
// Each fuzzing process (also each -jobs worker) gets its own.
inline const std::string& scratch_dir() {
  // Never destroyed: the exit handler that removes the directory runs after static destructors.
  static const std::string& dir = *new std::string([] {
    std::string base;
    if (const char* env = std::getenv("FUZZ_TMPDIR"); env != nullptr && *env != '\0') {
      base = env;
    } else if (::access("/dev/shm", W_OK) == 0) {
      base = "/dev/shm";
    } else {
      base = std::filesystem::temp_directory_path().string();
    }
    std::string templ = base + "/vorndb-fuzz-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return templ;
  }());
  return dir;
}

// Replaces `path` with exactly `bytes` (plain write: the targets read it straight back).
inline void write_bytes(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::abort();
  }
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    std::perror(path.c_str());
    std::abort();
  }
  std::fclose(f);
}

// Consumes a structured input from the front; reads past the end give zeros / short spans.
class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> in) : in_(in) {}

  std::uint8_t u8() {
    if (in_.empty()) return 0;
    const std::uint8_t v = in_[0];
    in_ = in_.subspan(1);
    return v;
  }
  std::uint16_t u16() {
    const std::uint16_t lo = u8();
    return static_cast<std::uint16_t>(lo | (std::uint16_t{u8()} << 8));
  }
  // Up to `n` bytes.
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, in_.size());
    const auto out = in_.first(n);
    in_ = in_.subspan(n);
    return out;
  }
  std::span<const std::uint8_t> rest() { return take(in_.size()); }
  bool empty() const { return in_.empty(); }

 private:
  std::span<const std::uint8_t> in_;
};

// Sections of u16 little-endian length + bytes, until the input ends (the last may be short).
inline std::vector<std::span<const std::uint8_t>> split_sections(std::span<const std::uint8_t> in) {
  std::vector<std::span<const std::uint8_t>> out;
  ByteCursor c(in);
  while (!c.empty()) {
    const std::uint16_t n = c.u16();
    out.push_back(c.take(n));
  }
  return out;
}

}  // namespace vorndb::fuzz
