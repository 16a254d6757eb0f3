#pragma once
//------------------------------------------------------------------------------
// MIME type of a file by the extension of its path, for the "Content-Type"
// of GET replies. One table, filled by the constructor and only read after.
//------------------------------------------------------------------------------
#include <map>
#include <string>

namespace kiv::common {

class MimeTypes {
public:
  MimeTypes();

  //! The type for a path: the key is the text from the last "." of the
  //! whole path to its end, lower-cased (a path without "." is used whole);
  //! "application/octet-stream" when the key is unknown.
  std::string Match(const std::string& path) const;

  //! Number of keys in the table.
  size_t Size() const { return mTypes.size(); }
  //! Read access to the table (tests).
  const std::map<std::string, std::string>& Types() const { return mTypes; }

private:
  std::map<std::string, std::string> mTypes;
};

} // namespace kiv::common
