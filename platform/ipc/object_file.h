#pragma once
// Internal: the shared file behind a named object, with the lifetime of a
// kernel object. Every holder keeps a shared lock on byte 0 of the file; the
// kernel drops it when the holder closes or dies (kill -9 included), so "no
// lock left" means "no holder left" and the next creator starts fresh.
// Create and open decide under an exclusive lock on byte 1.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/core/errors.h"
#include "platform/ipc/object_name.h"

namespace plat::ipc_detail {

enum class ObjectKind : std::uint32_t { Event = 1, Mutex = 2, Mapping = 3 };

inline constexpr std::uint32_t kObjectMagic = 0x4A424F54;  // "TOBJ"
// The state of an event or mutex sits right after the header; mapped bytes
// start on their own page.
inline constexpr std::size_t kStateOffset = 64;
inline constexpr std::size_t kDataOffset = 4096;

struct ObjectHeader {
  std::uint32_t magic;
  std::uint32_t kind;
  std::uint64_t dataSize;
};

class ObjectFile {
 public:
  // Called with the fresh mapping when this call brings the object into being.
  using Initializer = void (*)(void* state, void* context);

  struct Request {
    std::u16string_view name;
    ObjectKind kind;
    bool create = false;       // false: open an existing object only
    std::uint64_t dataSize = 0;  // mapping bytes (mappings only)
    ObjectAccess access = ObjectAccess::Private;
    Initializer init = nullptr;
    void* initContext = nullptr;
  };

  // On success `error` is 0, or 183 when create found the object existing.
  // Failures: 2 (open: no such object), 6 (the name holds another kind of
  // object), 123 (bad name), 5 (access denied), 8, 31.
  static std::unique_ptr<ObjectFile> acquire(const Request& request, ErrorCode& error);

  ~ObjectFile();
  ObjectFile(const ObjectFile&) = delete;
  ObjectFile& operator=(const ObjectFile&) = delete;

  void* state() const { return static_cast<char*>(base_) + kStateOffset; }
  void* data() const { return static_cast<char*>(base_) + kDataOffset; }
  std::uint64_t dataSize() const { return dataSize_; }

 private:
  ObjectFile() = default;
  int fd_ = -1;
  void* base_ = nullptr;
  std::size_t mapBytes_ = 0;
  std::uint64_t dataSize_ = 0;
  std::filesystem::path path_;
};

}  // namespace plat::ipc_detail
