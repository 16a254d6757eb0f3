#pragma once
// Zero bytes appended to a CRC register without feeding them.
//
// A CRC register without its initial and final inversions is a linear map
// over GF(2): feeding one zero byte turns register r into step(r), with
// step(a ^ b) == step(a) ^ step(b). The map of n zero bytes is the n-th power
// of the one-byte map, built by squaring its matrix, so the cost grows with
// the number of bits of n, not with n. The one-byte step is the type's own
// register update, so the result is the value feeding the zeros gives.

#include <array>
#include <cstdint>

namespace kiv::fst {

template<typename Reg>
class ZeroBytes {
public:
  static constexpr int kBits = sizeof(Reg) * 8;
  using Matrix = std::array<Reg, kBits>; // column i: the image of bit i

  //! The register after n zero bytes, given the update of one zero byte
  template<typename Step>
  static Reg Append(Reg reg, uint64_t n, Step step)
  {
    Matrix m;

    for (int i = 0; i < kBits; ++i) {
      m[i] = step(static_cast<Reg>(Reg(1) << i));
    }

    while (n) {
      if (n & 1) {
        reg = Times(m, reg);
      }

      n >>= 1;

      if (n) {
        m = Square(m);
      }
    }

    return reg;
  }

private:
  static Reg Times(const Matrix& m, Reg v)
  {
    Reg sum = 0;

    for (int i = 0; v; ++i, v >>= 1) {
      if (v & 1) {
        sum ^= m[i];
      }
    }

    return sum;
  }

  static Matrix Square(const Matrix& m)
  {
    Matrix sq;

    for (int i = 0; i < kBits; ++i) {
      sq[i] = Times(m, m[i]);
    }

    return sq;
  }
};

} // namespace kiv::fst
