/*
 * Drives promises and futures through their public calls and checks which thread runs a
 * continuation, how values and exceptions travel along a chain, and how executors, timeouts and
 * collections act on it. A typical test takes a future from a promise, attaches continuations,
 * fulfils the promise here or on another thread and reads the end of the chain with get().
 * Continuations and helper threads write to locals by reference, so a test reads those locals only
 * once the chain has finished or the thread is joined. Local executors and timekeepers are
 * declared before the futures that use them and so outlive them.
 */
#include "common/futures/Future.hh"
#include "common/futures/IOThreadPoolExecutor.hh"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace kiv::futures;
using namespace std::chrono_literals;

namespace {

std::string currentThreadName()
{
  // Linux limits a thread name to 15 characters plus the terminating null, so 16 bytes hold any
  // name.
  char buf[16] = {0};
  pthread_getname_np(pthread_self(), buf, sizeof(buf));
  return buf;
}

// Compares the error code as well as the type, since std::future_error stands for several
// conditions. An exception of another type leaves the function and fails the test.
template <class Fut>
void expectFutureError(Fut& f, std::future_errc code)
{
  try {
    f.get();
    FAIL() << "no exception";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::make_error_code(code));
  }
}

} // namespace

// The continuation is attached while the promise is still open, so it is stored and run later from
// inside setValue(): 21 becomes 42.
TEST(Future, ThenValueRunsInlineOnFulfillingThread)
{
  Promise<int> p;
  std::thread::id ranOn;
  auto f = p.getFuture().thenValue([&](int v) {
    ranOn = std::this_thread::get_id();
    return v * 2;
  });
  EXPECT_FALSE(f.isReady());
  std::thread::id fulfiller;
  std::thread t([&] {
    fulfiller = std::this_thread::get_id();
    p.setValue(21);
    // The continuation has run by the time setValue returns.
    EXPECT_EQ(ranOn, fulfiller);
  });
  // The join orders the other thread's writes to ranOn and fulfiller before the reads below.
  t.join();
  EXPECT_EQ(ranOn, fulfiller);
  EXPECT_TRUE(f.isReady());
  EXPECT_EQ(f.get(), 42);
  EXPECT_FALSE(f.valid());
}

// With the value already there, thenValue() runs the callback before it returns, so ranOn can be
// checked before get().
TEST(Future, ContinuationOnReadyFutureRunsOnAttachingThread)
{
  std::thread::id ranOn;
  auto f = makeFuture(std::string("a")).thenValue([&](std::string s) {
    ranOn = std::this_thread::get_id();
    return s + "b";
  });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(f.get(), "ab");
}

// After via() both continuations must run on the pool although the test thread fulfils the
// promise: 1 becomes 2, then 3.
TEST(Future, ViaHopsToExecutorAndKeepsIt)
{
  IOThreadPoolExecutor ex(2);
  Promise<int> p;
  std::string name1, name2;
  std::thread::id id1;
  auto f = p.getFuture()
               .via(&ex)
               .thenValue([&](int v) {
                 name1 = currentThreadName();
                 id1 = std::this_thread::get_id();
                 return v + 1;
               })
               .thenValue([&](int v) {
                 name2 = currentThreadName();
                 return v + 1;
               });
  EXPECT_EQ(f.getExecutor(), &ex);
  p.setValue(1); // fulfilled on the test thread
  EXPECT_EQ(f.get(), 3);
  EXPECT_NE(id1, std::this_thread::get_id());
  // Either of the two workers may run the task, so only the prefix is compared; rfind with
  // position 0 matches at the start of the name alone.
  EXPECT_EQ(name1.rfind("IOThreadPool", 0), 0u) << name1;
  EXPECT_EQ(name2.rfind("IOThreadPool", 0), 0u) << name2;
}

// A single worker makes the exact thread name predictable.
TEST(Future, SemiFutureViaAndFreeVia)
{
  IOThreadPoolExecutor ex(1);
  auto sf = makeSemiFuture(5);
  std::string name;
  auto f = std::move(sf).via(&ex).thenValue([&](int v) {
    name = currentThreadName();
    return v;
  });
  EXPECT_EQ(f.get(), 5);
  EXPECT_EQ(name, "IOThreadPool0");

  auto g = via(&ex).thenValue([] { return currentThreadName(); });
  EXPECT_EQ(g.get(), "IOThreadPool0");
}

// The futures are declared outside the block, so they outlive the promises, which are destroyed
// there without a value.
TEST(Future, BrokenPromiseReachesWaiterAndContinuation)
{
  Future<int> f;
  Future<bool> c;
  SemiFuture<int> waited;
  {
    Promise<int> p1;
    Promise<int> p2;
    f = p1.getFuture();
    waited = p2.getSemiFuture();
    // Continuation sees the broken promise as an exception.
    Promise<int> p3;
    // thenTry() receives the failure as a Try, where thenValue() would be skipped; the chain
    // therefore ends in the value true, not in an exception.
    c = p3.getFuture().thenTry([](Try<int>&& t) { return t.hasException<BrokenPromise>(); });
  }
  EXPECT_TRUE(f.isReady());
  EXPECT_THROW(f.get(), BrokenPromise);
  expectFutureError(waited, std::future_errc::broken_promise);
  EXPECT_TRUE(c.get());
}

TEST(Future, BrokenPromiseWakesBlockedWaiter)
{
  auto p = std::make_unique<Promise<int>>();
  auto f = p->getSemiFuture();
  std::thread t([&] {
    // The pause lets get() block first. If it does not, the test still passes, because a promise
    // already broken throws as well.
    std::this_thread::sleep_for(5ms);
    p.reset();
  });
  EXPECT_THROW(f.get(), BrokenPromise);
  t.join();
}

// A failed future skips thenValue(), so calls stays 0, and thenError() turns the exception into a
// normal value. The result -2 would mean that the right type arrived with the wrong message.
TEST(Future, ExceptionsSkipThenValueAndAreRecovered)
{
  int calls = 0;
  auto f = makeFuture<int>(std::runtime_error("boom"))
               .thenValue([&](int v) {
                 ++calls;
                 return v + 1;
               })
               .thenError([](std::exception_ptr e) {
                 try {
                   std::rethrow_exception(e);
                 } catch (const std::runtime_error& ex) {
                   return std::string(ex.what()) == "boom" ? -1 : -2;
                 }
               });
  EXPECT_EQ(f.get(), -1);
  EXPECT_EQ(calls, 0);

  // Typed recovery only handles its own type.
  auto g = makeFuture<int>(std::logic_error("l"))
               .thenError(tag<std::runtime_error>, [](std::runtime_error&) { return 1; })
               .thenError(tag<std::logic_error>, [](std::logic_error&) { return 2; });
  // The first handler does not match std::logic_error, so the exception travels on to the second,
  // which yields 2.
  EXPECT_EQ(g.get(), 2);

  // An exception thrown by a continuation fails the next future.
  auto h = makeFuture(1).thenValue([](int) -> int { throw std::out_of_range("x"); });
  EXPECT_THROW(h.get(), std::out_of_range);

  // A value passes thenError untouched.
  EXPECT_EQ(makeFuture(7).thenError([](std::exception_ptr) { return 0; }).get(), 7);
}

// A continuation that returns a future yields that future's result, not a nested future. The outer
// one stays pending until inner is fulfilled, then gives 2 * 21 = 42.
TEST(Future, ContinuationReturningFutureIsFlattened)
{
  Promise<int> inner;
  IOThreadPoolExecutor ex(1);
  auto f = makeFuture(2).thenValue([&](int v) {
    // v is captured by value because this lambda runs after the enclosing one has returned.
    return inner.getFuture().thenValue([v](int w) { return v * w; });
  });
  EXPECT_FALSE(f.isReady());
  std::thread t([&] { inner.setValue(21); });
  EXPECT_EQ(f.get(), 42);
  t.join();

  auto g = makeFuture(3).thenValue([](int v) { return makeSemiFuture<int>(std::runtime_error(std::to_string(v))); });
  EXPECT_THROW(g.get(), std::runtime_error);

  // Errors pass through a future-returning thenValue too.
  auto h = makeFuture<int>(std::runtime_error("e")).thenValue([](int v) { return makeFuture(v); });
  EXPECT_THROW(h.get(), std::runtime_error);
}

// A void continuation yields a Unit, which the next one may take as a parameter or leave out. Both
// increments run in order, hence 2.
TEST(Future, UnitFutures)
{
  int ran = 0;
  auto f = makeFuture().thenValue([&] { ++ran; }).thenValue([&](Unit) { return ++ran; });
  EXPECT_EQ(f.get(), 2);
  Promise<Unit> p;
  auto g = p.getFuture().unit();
  p.setValue();
  g.get();
  EXPECT_EQ(makeFutureWith([] { return 9; }).get(), 9);
}

TEST(Future, StateErrors)
{
  Promise<int> p;
  auto f = p.getFuture();
  // A promise hands out its future once; a second request throws and leaves the first future
  // usable.
  EXPECT_THROW(p.getFuture(), FutureAlreadyRetrieved);
  p.setValue(1);
  EXPECT_TRUE(p.isFulfilled());
  EXPECT_THROW(p.setValue(2), PromiseAlreadySatisfied);
  EXPECT_EQ(f.get(), 1);
  // A consumed future reports no shared state on every operation.
  EXPECT_FALSE(f.valid());
  expectFutureError(f, std::future_errc::no_state);
  EXPECT_THROW(f.isReady(), FutureInvalid);
  EXPECT_THROW(f.wait(), FutureInvalid);
  EXPECT_THROW(std::move(f).thenValue([](int) {}), FutureInvalid);

  auto empty = Promise<int>::makeEmpty();
  EXPECT_FALSE(empty.valid());
  EXPECT_THROW(empty.setValue(1), FutureInvalid);

  Promise<int> moved;
  Promise<int> target(std::move(moved));
  // The move took the shared state along, so the source can no longer give a future.
  EXPECT_THROW(moved.getFuture(), FutureInvalid);
}

// A timed get() that expires throws but does not consume the future, while a timed wait() reports
// expiry by returning false. The same future can thus still deliver 4.
TEST(Future, TimedGetLeavesFutureValid)
{
  Promise<int> p;
  auto f = p.getFuture();
  EXPECT_THROW(f.get(1ms), FutureTimeout);
  EXPECT_TRUE(f.valid());
  EXPECT_FALSE(f.wait(1ms));
  p.setValue(4);
  EXPECT_TRUE(f.wait(1ms));
  EXPECT_EQ(f.get(1s), 4);
}

// setWith() stores what the callable throws in the promise instead of letting it escape to the
// caller.
TEST(Future, SetWithCapturesException)
{
  Promise<int> p;
  auto f = p.getFuture();
  p.setWith([]() -> int { throw std::invalid_argument("bad"); });
  EXPECT_THROW(f.get(), std::invalid_argument);
}

// Results follow the order of the input, not of completion. One failure does not fail the whole:
// each slot is a Try, so index 2 holds an exception beside the other values.
TEST(CollectAll, VectorInInputOrderWithExceptions)
{
  std::vector<Promise<int>> ps(4);
  std::vector<Future<int>> fs;
  for (auto& p : ps) {
    fs.push_back(p.getFuture());
  }
  auto all = collectAll(fs);
  EXPECT_FALSE(all.isReady());
  // Fulfil in reverse order, each from its own thread.
  std::vector<std::thread> ts;
  for (int i = 3; i >= 0; --i) {
    // i is captured by value, since the loop changes it while earlier threads may still be
    // running.
    ts.emplace_back([&, i] {
      if (i == 2) {
        ps[i].setException(std::runtime_error("two"));
      } else {
        ps[i].setValue(i * 10);
      }
    });
  }
  auto res = all.get();
  for (auto& t : ts) {
    t.join();
  }
  ASSERT_EQ(res.size(), 4u);
  EXPECT_EQ(res[0].value(), 0);
  EXPECT_EQ(res[1].value(), 10);
  EXPECT_TRUE(res[2].hasException<std::runtime_error>());
  EXPECT_EQ(res[3].value(), 30);
}

TEST(CollectAll, EmptyVariadicAndSemi)
{
  std::vector<Future<int>> none;
  // With no input nothing would ever complete the collection, so it must be ready from the start
  // or get() would hang.
  auto e = collectAll(none).get();
  EXPECT_TRUE(e.empty());

  Promise<std::string> ps;
  // The variadic form mixes value types as well as Future and SemiFuture, and gives a tuple of Try
  // objects.
  auto all = collectAll(makeFuture(1), ps.getSemiFuture(), makeFuture<double>(std::runtime_error("x")));
  EXPECT_FALSE(all.isReady());
  ps.setValue("s");
  auto [a, b, c] = all.get();
  EXPECT_EQ(a.value(), 1);
  EXPECT_EQ(b.value(), "s");
  EXPECT_TRUE(c.hasException());
}

// Two threads fulfil the even and odd promises while four workers run the continuations, so
// completions reach the collection concurrently.
TEST(CollectAll, ManyContinuationsOnPool)
{
  IOThreadPoolExecutor ex(4);
  constexpr int kN = 2000;
  std::vector<Promise<int>> ps(kN);
  std::vector<Future<int>> fs;
  fs.reserve(kN);
  for (auto& p : ps) {
    fs.push_back(p.getFuture().via(&ex).thenValue([](int v) { return v + 1; }));
  }
  auto all = collectAll(fs.begin(), fs.end());
  std::thread a([&] {
    for (int i = 0; i < kN; i += 2) ps[i].setValue(i);
  });
  std::thread b([&] {
    for (int i = 1; i < kN; i += 2) ps[i].setValue(i);
  });
  auto res = all.get();
  a.join();
  b.join();
  long sum = 0;
  for (auto& t : res) {
    sum += t.value();
  }
  // Each i from 0 to 1999 comes back as i + 1, so the sum is 2000 * 2001 / 2 = 2001000; a lost or
  // doubled result would change it.
  EXPECT_EQ(sum, static_cast<long>(kN) * (kN + 1) / 2);
}

// The promise stays alive and open past the deadline, so the failure is a timeout and not a broken
// promise.
TEST(Within, TimesOutWhenNotFulfilled)
{
  Timekeeper tk;
  Promise<int> p;
  auto f = p.getFuture().within(10ms, &tk);
  EXPECT_THROW(f.get(), FutureTimeout);
  // A late value is dropped quietly.
  p.setValue(1);
  EXPECT_EQ(tk.pending(), 0u);
}

// With a limit of one hour, get() can return only through the value, and the timer must then be
// cancelled rather than left pending.
TEST(Within, SucceedsAndCancelsTimer)
{
  Timekeeper tk;
  Promise<int> p;
  auto f = p.getFuture().within(1h, &tk);
  EXPECT_EQ(tk.pending(), 1u);
  std::thread t([&] { p.setValue(8); });
  EXPECT_EQ(f.get(), 8);
  t.join();
  // Read after the join, because get() may return before setValue() has finished on the other
  // thread.
  EXPECT_EQ(tk.pending(), 0u);

  // Already-ready future, global timekeeper, semi form, error passed on.
  EXPECT_EQ(makeFuture(3).within(1h).get(), 3);
  EXPECT_THROW(makeSemiFuture<int>(std::runtime_error("r")).within(1h).get(), std::runtime_error);
}

// The continuation after within() must still run on the pool's only worker, though the value is
// set on the test thread.
TEST(Within, KeepsExecutor)
{
  IOThreadPoolExecutor ex(1);
  Promise<int> p;
  auto f = p.getFuture().via(&ex).within(1h).thenValue([](int v) {
    return std::make_pair(v, currentThreadName());
  });
  p.setValue(2);
  auto r = f.get();
  EXPECT_EQ(r.first, 2);
  EXPECT_EQ(r.second, "IOThreadPool0");
}

TEST(Sleep, FulfilsAfterDelay)
{
  auto t0 = std::chrono::steady_clock::now();
  sleep(5ms).get();
  // Only the lower bound is checked, as a busy machine may wake the waiter much later.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5ms);
}

// A joined executor refuses new tasks by throwing; that exception must end up in the future, or
// get() would wait for ever.
TEST(Executor, RefusedTaskFailsTheContinuation)
{
  IOThreadPoolExecutor ex(1);
  ex.join();
  bool ran = false;
  auto f = makeFuture(1).via(&ex).thenValue([&](int v) {
    ran = true;
    return v;
  });
  EXPECT_THROW(f.get(), std::runtime_error);
  EXPECT_FALSE(ran);
}

TEST(Executor, InlineExecutorRunsAtOnce)
{
  std::thread::id ranOn;
  auto f = makeFuture(1).via(&InlineExecutor::instance()).thenValue([&](int v) {
    ranOn = std::this_thread::get_id();
    return v;
  });
  // Checked before get(): the inline executor has run the callback by the time thenValue()
  // returns.
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(f.get(), 1);
}

// The recovered future stays pending until the one returned by the handler is fulfilled.
TEST(Future, ThenErrorMayReturnAFuture)
{
  Promise<int> later;
  auto f = makeFuture<int>(std::runtime_error("x")).thenError([&](std::exception_ptr) {
    return later.getFuture();
  });
  EXPECT_FALSE(f.isReady());
  later.setValue(11);
  EXPECT_EQ(f.get(), 11);
  // A value passes through the future-returning form too.
  auto g = makeFuture(4).thenError([](std::exception_ptr) { return makeFuture(0); });
  // The handler would have given 0, so 4 shows that it was not used.
  EXPECT_EQ(g.get(), 4);
}

TEST(Within, SemiFutureTimesOut)
{
  Timekeeper tk;
  Promise<std::string> p;
  auto f = p.getSemiFuture().within(std::chrono::milliseconds(5), &tk);
  EXPECT_THROW(f.get(), FutureTimeout);
}

// The timekeeper's thread waits until the earliest deadline; cancelling that
// very timer meanwhile must leave the thread nothing dangling to read when it
// wakes (checked by the address sanitizer build), and the timers after it
// still run.
TEST(Timekeeper, CancelWhileItsThreadWaitsForThatTimer)
{
  Timekeeper tk;
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    // An hour keeps these callbacks from firing during the test, so ran may count only the last
    // timer.
    auto id = tk.after(1h, [&] { ++ran; });
    std::this_thread::sleep_for(1ms); // let the thread start waiting on it
    EXPECT_TRUE(tk.cancel(id));
    // A second cancel finds no such timer and says so.
    EXPECT_FALSE(tk.cancel(id));
  }
  EXPECT_EQ(tk.pending(), 0u);
  Promise<Unit> done;
  auto f = done.getFuture();
  // The callback owns the promise: it is still in use after get() returns.
  tk.after(1ms, [&ran, p = std::move(done)]() mutable {
    // Counted before the promise is fulfilled, so the increment is visible once get() returns.
    ++ran;
    p.setValue();
  });
  f.get();
  EXPECT_EQ(ran.load(), 1);
}
