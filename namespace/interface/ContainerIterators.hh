//------------------------------------------------------------------------------
// Iterators over a directory's file map and subdirectory map that stay
// usable while the directory changes: every step takes the directory's lock
// shared, no name is delivered twice, and a rebuilt map is rescanned from its
// beginning, skipping the names already delivered.
//------------------------------------------------------------------------------
#pragma once

#include "namespace/interface/IContainerMD.hh"

#include <set>
#include <shared_mutex>
#include <string>

namespace kiv {

namespace detail {

//! Access to one of the two child maps of a directory
struct FileMapAccess {
  using Map = IContainerMD::FileMap;
  static Map::const_iterator begin(IContainerMD& c) { return c.filesBegin(); }
  static Map::const_iterator end(IContainerMD& c) { return c.filesEnd(); }
  static uint64_t generation(IContainerMD& c)
  {
    return c.getFileMapGeneration();
  }
};

struct ContainerMapAccess {
  using Map = IContainerMD::ContainerMap;
  static Map::const_iterator begin(IContainerMD& c)
  {
    return c.subcontainersBegin();
  }
  static Map::const_iterator end(IContainerMD& c)
  {
    return c.subcontainersEnd();
  }
  static uint64_t generation(IContainerMD& c)
  {
    return c.getContainerMapGeneration();
  }
};

template <typename Access>
class ChildMapIterator {
public:
  explicit ChildMapIterator(IContainerMDPtr cont)
    : container(std::move(cont)), mLock(container->getMutex())
  {
    std::shared_lock<std::shared_timed_mutex> lock(mLock);
    iter = Access::begin(*container);
    iGeneration = Access::generation(*container);
    take();
  }

  bool valid() const { return iValid; }
  const std::string& key() const { return iKey; }
  uint64_t value() const { return iValue; }

  void next()
  {
    std::shared_lock<std::shared_timed_mutex> lock(mLock);
    uint64_t generation = Access::generation(*container);
    auto end = Access::end(*container);

    if (generation == iGeneration) {
      if (iter != end) {
        ++iter;
      }

      if (iResized) {
        while (iter != end && iShown.count(iter->first)) {
          ++iter;
        }
      }
    } else {
      // The table was rebuilt: the old position means nothing any more
      iResized = true;
      iter = Access::begin(*container);

      while (iter != end && iShown.count(iter->first)) {
        ++iter;
      }

      if (iter != end) {
        iGeneration = generation;
      }
    }

    take();
  }

private:
  //! Adopts the entry under iter (lock held by the caller)
  void take()
  {
    if (iter == Access::end(*container)) {
      iValid = false;
      return;
    }

    iKey = iter->first;
    iValue = iter->second;
    iShown.insert(iKey);
    iValid = true;
  }

  IContainerMDPtr container;
  std::shared_timed_mutex& mLock;
  typename Access::Map::const_iterator iter;
  std::set<std::string> iShown;
  std::string iKey;
  uint64_t iValue = 0;
  uint64_t iGeneration = 0;
  bool iResized = false;
  bool iValid = false;
};

} // namespace detail

//! Walks the files of a directory (name and file id)
using FileMapIterator = detail::ChildMapIterator<detail::FileMapAccess>;
//! Walks the subdirectories of a directory (name and directory id)
using ContainerMapIterator =
  detail::ChildMapIterator<detail::ContainerMapAccess>;

} // namespace kiv
