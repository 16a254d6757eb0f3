// Cost of normalising a client's opaque text that is one long run of "?"
// (the worst a client can send) against that of a plain key=value text of
// the same length, measured in the same run: a ratio near 1 means the cost
// depends on the length only, whatever the bytes.
#include "fst/OpenOpaque.hh"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

double BestMs(const std::string& text, int rounds)
{
  double best = 1e30;

  for (int r = 0; r < rounds; ++r) {
    std::string copy = text;
    const auto t0 = std::chrono::steady_clock::now();
    kiv::fst::NormaliseOpaque(copy);
    const auto t1 = std::chrono::steady_clock::now();
    const double ms =
      std::chrono::duration<double, std::milli>(t1 - t0).count();

    if (ms < best) {
      best = ms;
    }
  }

  return best;
}

} // namespace

int main()
{
  for (const size_t kib : {64, 256, 1024}) {
    const size_t len = kib * 1024;
    const std::string questions(len, '?');
    std::string plain;

    while (plain.size() < len) {
      plain += "key=value&";
    }

    plain.resize(len);
    const double hostile = BestMs(questions, 9);
    const double reference = BestMs(plain, 9);
    printf("%5zu KiB: run of '?' %.3f ms, plain text %.3f ms, ratio %.2f\n",
           kib, hostile, reference, reference > 0 ? hostile / reference : 0.0);
  }

  return 0;
}
