/*
 * Holds a callable on the heap behind a virtual base, so its type disappears from the signature.
 * Construction moves or copies it in; calls forward their arguments to it. An empty wrapper throws
 * instead.
 */
#pragma once
// Move-only type-erased callable. Continuations own promises (which cannot
// be copied), so std::function cannot hold them.
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace kiv::futures {

template <class Sig>
class Function;

template <class R, class... Args>
class Function<R(Args...)> {
  struct Base {
    virtual ~Base() = default;
    // Args&& binds to operator()'s own parameters, so a by-value argument isn't moved again here.
    virtual R call(Args&&... args) = 0;
  };

  template <class F>
  struct Impl final : Base {
    template <class G>
    explicit Impl(G&& g) : f(std::forward<G>(g)) {}
    R call(Args&&... args) override {
      // Drops the callable's result, so a lambda returning int fits Function<void()>.
      if constexpr (std::is_void_v<R>) {
        std::invoke(f, std::forward<Args>(args)...);
      } else {
        return std::invoke(f, std::forward<Args>(args)...);
      }
    }
    F f;
  };

public:
  Function() noexcept = default;
  Function(std::nullptr_t) noexcept {}

  // Excluding Function itself keeps moves from nesting one wrapper inside another. Invocability is
  // tested on an lvalue because call() invokes the stored f.
  template <class F,
            class = std::enable_if_t<
                !std::is_same_v<std::decay_t<F>, Function> &&
                std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
  Function(F&& f)
      : mImpl(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

  Function(Function&&) noexcept = default;
  Function& operator=(Function&&) noexcept = default;
  Function(const Function&) = delete;
  Function& operator=(const Function&) = delete;

  R operator()(Args... args) {
    // Null after default construction, nullptr or being moved from.
    if (!mImpl) {
      throw std::bad_function_call();
    }
    return mImpl->call(std::forward<Args>(args)...);
  }

  explicit operator bool() const noexcept { return static_cast<bool>(mImpl); }

private:
  std::unique_ptr<Base> mImpl;
};

//! A task for an executor.
using Func = Function<void()>;

} // namespace kiv::futures
