//------------------------------------------------------------------------------
// Byte buffer in which records are built, read and decoded. It owns its
// bytes, or is a read-only view into memory owned by someone else (e.g. a
// memory-mapped change log).
//------------------------------------------------------------------------------
#pragma once

#include "namespace/interface/MDException.hh"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kiv {

class Buffer : public std::vector<char> {
public:
  explicit Buffer(size_t size = 512) { reserve(size); }

  Buffer(const Buffer& other) : std::vector<char>()
  {
    reserve(512);
    assign(other.getDataPtr(), other.getDataPtr() + other.getSize());
  }

  //! Makes this buffer an owned copy of the other's bytes
  Buffer& operator=(const Buffer& other)
  {
    if (this != &other) {
      const char* src = other.getDataPtr();
      size_t n = other.getSize();

      if (other.pViewData == nullptr) {
        std::vector<char>::operator=(other);
      } else {
        assign(src, src + n);
      }

      pViewData = nullptr;
      pViewLen = 0;
    }

    return *this;
  }

  virtual ~Buffer() = default;

  char* getDataPtr()
  {
    return pViewData ? pViewData : std::vector<char>::data();
  }

  const char* getDataPtr() const
  {
    return pViewData ? pViewData : std::vector<char>::data();
  }

  size_t getSize() const { return pViewData ? pViewLen : size(); }

  //! True when the buffer is a view of foreign memory
  bool isView() const { return pViewData != nullptr; }

  //! Resizes the owned storage; new bytes are zero
  void setSize(size_t n) { resize(n, 0); }

  //! Makes the buffer a read-only view of size bytes at ptr
  void setDataPtr(char* ptr, size_t size)
  {
    pViewData = ptr;
    pViewLen = size;
  }

  //! Turns a view back into an (empty) owned buffer
  void dropView()
  {
    pViewData = nullptr;
    pViewLen = 0;
  }

  //! Appends size bytes from ptr to the owned storage
  void putData(const void* ptr, size_t size)
  {
    if (pViewData) {
      MDException e(EINVAL);
      e.getMessage() << "Read only structure";
      throw e;
    }

    const char* p = static_cast<const char*>(ptr);
    insert(end(), p, p + size);
  }

  //! Copies size bytes at offset to ptr; returns offset + size (16 bits)
  uint16_t grabData(uint16_t offset, void* ptr, size_t size) const
  {
    if (static_cast<size_t>(offset) + size > getSize()) {
      MDException e(EINVAL);
      e.getMessage() << "Not enough data to fulfil the request";
      throw e;
    }

    if (size) {
      std::memcpy(ptr, getDataPtr() + offset, size);
    }

    return static_cast<uint16_t>(offset + size);
  }

private:
  // View state: pViewData is not null exactly when the buffer is a view
  char* pViewData = nullptr;
  uint64_t pViewLen = 0;
};

} // namespace kiv
