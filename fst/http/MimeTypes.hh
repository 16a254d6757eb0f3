#pragma once
//------------------------------------------------------------------------------
// MIME type of a file by the extension of its path, for the "Content-Type"
// of GET replies. One table, filled by the constructor and only read after.
//------------------------------------------------------------------------------
#include <map>
#include <string>
#include <string_view>

namespace kiv::common {

class MimeTypes {
public:
  MimeTypes();

  //! The type for a path: the key is the text from the last "." of the
  //! whole path to its end, lower-cased (a path without "." is used whole);
  //! "application/octet-stream" when the key is unknown. The text lives as
  //! long as the table.
  const std::string& Match(std::string_view path) const;

  //! Number of keys in the table.
  size_t Size() const { return mTypes.size(); }
  //! Read access to the table (tests).
  const std::map<std::string, std::string, std::less<>>& Types() const
  {
    return mTypes;
  }

private:
  //! looked up by views (no key string per request)
  std::map<std::string, std::string, std::less<>> mTypes;
};

} // namespace kiv::common
