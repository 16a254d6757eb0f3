#pragma once
// Minimal access-token interface: the logging identity only needs to know
// whether a token may be used and which voucher text it carries.
#include <string>

namespace kiv::common {

class Token {
public:
  virtual ~Token() = default;
  //! True when the token may be used.
  virtual bool Valid() const = 0;
  //! The voucher text of the token (used as log id of its bearer).
  virtual std::string Voucher() const = 0;
};

} // namespace kiv::common
