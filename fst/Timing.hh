#pragma once
//------------------------------------------------------------------------------
// A chain of labelled time stamps with a main label, dumped in milliseconds:
// how long each step of an open (or a transfer) took.
//------------------------------------------------------------------------------
#include "common/FixedText.hh"

#include <sys/time.h>

#include <cstdio>
#include <memory>
#include <string>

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

    ptr = this;
  }

  Timing(const Timing&) = delete;
  Timing& operator=(const Timing&) = delete;

  //! Append a step that ended now
  void Stamp(const char* step)
  {
    auto entry = std::make_unique<Timing>("");
    entry->tag = step ? step : "";
    Timing* raw = entry.get();
    ptr->next = std::move(entry);
    ptr = raw;
  }

  //! Milliseconds from the first appended step to the last (0 without steps)
  float TotalMs() const
  {
    if (!next) {
      return 0;
    }

    return DiffMs(next->tv, ptr->tv);
  }

  //! Every step after the first appended one with its duration, then the
  //! total; pretty: one line per step; compact: "label=1.234ms " pairs.
  std::string Dump(bool pretty = false) const
  {
    std::string out;

    if (!next) {
      return out;
    }

    char line[512];
    // "%s=%.03f<tail>" into line, as snprintf would cut it
    auto compact = [&](const std::string& label, float ms, const char* tail) {
      const size_t start = out.size();
      out += label;
      out += '=';
      out += FixedText(ms, 3).c_str();
      out += tail;

      if (out.size() - start > sizeof(line) - 1) {
        out.resize(start + sizeof(line) - 1);
      }
    };
    const Timing* prev = next.get();
    unsigned long n = 1;

    for (const Timing* e = prev->next.get(); e; e = e->next.get(), ++n) {
      const float ms = DiffMs(prev->tv, e->tv);

      if (pretty) {
        snprintf(line, sizeof(line), " #%04lu : %s::%-20s %.03f ms\n", n,
                 maintag.c_str(), e->tag.c_str(), static_cast<double>(ms));
        out += line;
      } else {
        compact(e->tag, ms, "ms ");
      }

      prev = e;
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
  std::string tag;
  std::string maintag;
  std::unique_ptr<Timing> next;
  Timing* ptr {nullptr};

private:
  static float DiffMs(const struct timeval& a, const struct timeval& b)
  {
    const float us = static_cast<float>((b.tv_sec - a.tv_sec) * 1000000LL +
                                        (b.tv_usec - a.tv_usec));
    return us / 1000.0f;
  }
};

} // namespace kiv::common
