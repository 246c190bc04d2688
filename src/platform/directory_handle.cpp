// The parts of directory_handle.h that are the same on every OS: ownership
// of the handle moves, and a handle closes when it goes. Opening, closing
// and the entry services are in the file of each OS.
#include "platform/directory_handle.h"

#include <utility>

namespace qira::platform {

DirectoryHandle::~DirectoryHandle() { Close(); }

DirectoryHandle::DirectoryHandle(DirectoryHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      path_(std::move(other.path_)),
      open_(std::exchange(other.open_, false)) {}

DirectoryHandle& DirectoryHandle::operator=(DirectoryHandle&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

bool DirectoryHandle::IsOpen() const { return open_; }

}  // namespace qira::platform
