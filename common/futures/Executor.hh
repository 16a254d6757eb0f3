#pragma once
// Executor interface of the futures layer: something that runs tasks.
#include "common/futures/Function.hh"

namespace kiv::futures {

class Executor {
public:
  virtual ~Executor() = default;
  //! Run f some time later, on a thread of the executor's choosing. May
  //! raise when the executor no longer accepts work.
  virtual void add(Func f) = 0;
};

//! Runs every task at once on the calling thread.
class InlineExecutor final : public Executor {
public:
  void add(Func f) override { f(); }
  static InlineExecutor& instance() {
    static InlineExecutor ex;
    return ex;
  }
};

} // namespace kiv::futures
