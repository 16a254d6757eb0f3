#pragma once
//------------------------------------------------------------------------------
// A chain of labelled time stamps with a main label, dumped in milliseconds:
// how long each step of an open (or a transfer) took.
//------------------------------------------------------------------------------
#include "common/FixedText.hh"

#include <sys/time.h>

#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::common {

class Timing {
public:
  explicit Timing(const char* main_tag, const struct timeval* tv = nullptr)
    : maintag(main_tag ? main_tag : "")
  {
    if (tv) {
      this->tv = *tv;
    } else {
      gettimeofday(&this->tv, nullptr);
    }
  }

  Timing(const Timing&) = delete;
  Timing& operator=(const Timing&) = delete;

  //! Append a step that ended now. The steps and their labels are kept in
  //! two arrays that an open's steps fit into, so that a stamp costs no
  //! allocation of its own.
  void Stamp(const char* step)
  {
    if (mSteps.empty()) {
      mSteps.reserve(kSteps);
      mLabels.reserve(kLabelBytes);
    }

    const std::string_view label(step ? step : "");
    Step s{{}, static_cast<uint32_t>(mLabels.size()), static_cast<uint32_t>(label.size())};
    mLabels.append(label);
    gettimeofday(&s.tv, nullptr);
    mSteps.push_back(s);
  }

  //! Time of the last step (the head's own time before any step)
  struct timeval& LastTime() { return mSteps.empty() ? tv : mSteps.back().tv; }

  //! Milliseconds from the first appended step to the last (0 without steps)
  float TotalMs() const
  {
    if (mSteps.empty()) {
      return 0;
    }

    return DiffMs(mSteps.front().tv, mSteps.back().tv);
  }

  //! Every step after the first appended one with its duration, then the
  //! total; pretty: one line per step; compact: "label=1.234ms " pairs.
  std::string Dump(bool pretty = false) const
  {
    std::string out;

    if (mSteps.empty()) {
      return out;
    }

    // Room for the whole text at once: a label, "=", a number of a few
    // digits and its unit per step
    out.reserve(mLabels.size() + maintag.size() + 24 * mSteps.size());
    char line[512];
    // "%s=%.03f<tail>" into line, as snprintf would cut it
    auto compact = [&](std::string_view label, float ms, const char* tail) {
      const size_t start = out.size();
      out += label;
      out += '=';
      out += FixedText(ms, 3).c_str();
      out += tail;

      if (out.size() - start > sizeof(line) - 1) {
        out.resize(start + sizeof(line) - 1);
      }
    };

    for (size_t n = 1; n < mSteps.size(); ++n) {
      const float ms = DiffMs(mSteps[n - 1].tv, mSteps[n].tv);
      const std::string_view label = Label(mSteps[n]);

      if (pretty) {
        snprintf(line, sizeof(line), " #%04lu : %s::%-20.*s %.03f ms\n",
                 static_cast<unsigned long>(n), maintag.c_str(),
                 static_cast<int>(label.size()), label.data(), static_cast<double>(ms));
        out += line;
      } else {
        compact(label, ms, "ms ");
      }
    }

    if (pretty) {
      snprintf(line, sizeof(line), " #==== : %s::%-20s %.03f ms\n",
               maintag.c_str(), "total", static_cast<double>(TotalMs()));
      out += line;
    } else {
      compact(maintag, TotalMs(), "ms");
    }

    return out;
  }

  struct timeval tv {};
  std::string maintag;

private:
  //! Room reserved at the first stamp: an open makes about twenty
  static constexpr size_t kSteps = 32;
  static constexpr size_t kLabelBytes = 512;

  struct Step {
    struct timeval tv;
    uint32_t labelAt;
    uint32_t labelLen;
  };

  std::string_view Label(const Step& s) const
  {
    return std::string_view(mLabels).substr(s.labelAt, s.labelLen);
  }

  static float DiffMs(const struct timeval& a, const struct timeval& b)
  {
    const float us = static_cast<float>((b.tv_sec - a.tv_sec) * 1000000LL +
                                        (b.tv_usec - a.tv_usec));
    return us / 1000.0f;
  }

  //! The steps and labels of an open take their memory from the object's
  //! own room; a longer chain goes on in the heap
  alignas(Step) std::byte mRoom[kSteps * sizeof(Step) + kLabelBytes + 64];
  std::pmr::monotonic_buffer_resource mPool{mRoom, sizeof(mRoom)};
  std::pmr::vector<Step> mSteps{&mPool};
  std::pmr::string mLabels{&mPool};
};

} // namespace kiv::common
