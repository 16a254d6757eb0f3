#pragma once
//------------------------------------------------------------------------------
// Locator of one shared hash: instance name, kind and name. A default
// locator is empty (not initialised).
//------------------------------------------------------------------------------
#include <mutex>
#include <string>

namespace kiv::common {

class SharedHashLocator {
public:
  enum class Type { kSpace = 0, kGroup = 1, kNode = 2, kGlobalConfigHash = 3,
                    kFilesystem = 4 };

  SharedHashLocator() = default;
  SharedHashLocator(const std::string& instance, Type type,
                    const std::string& name)
    : mInitialized(true), mInstanceName(instance), mType(type), mName(name) {}

  bool empty() const { return !mInitialized; }
  const std::string& getInstanceName() const { return mInstanceName; }
  Type getType() const { return mType; }
  const std::string& getName() const { return mName; }

  //! Config queue path of the hash, "/config/<instance>/node/<name>" for a
  //! node; a file system's hash is named by its queue path itself
  std::string getConfigQueue() const
  {
    if (mType == Type::kFilesystem) {
      return mName;
    }

    static const char* kinds[] = {"space", "group", "node", "global",
                                  "filesystem"};
    return "/config/" + mInstanceName + "/" + kinds[(int) mType] + "/" + mName;
  }

private:
  bool mInitialized {false};
  std::string mInstanceName;
  Type mType {Type::kNode};
  std::string mName;
};

//! Process-wide instance name
class InstanceName {
public:
  static void set(const std::string& name)
  {
    std::lock_guard<std::mutex> lock(Mtx());
    Name() = name;
  }

  static std::string get()
  {
    std::lock_guard<std::mutex> lock(Mtx());
    return Name();
  }

private:
  static std::mutex& Mtx()
  {
    static std::mutex m;
    return m;
  }
  static std::string& Name()
  {
    static std::string n;
    return n;
  }
};

} // namespace kiv::common
