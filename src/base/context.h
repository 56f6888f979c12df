// Context: cancellation, an optional deadline and a few string values (the request ID) that travel
// with one piece of work. Copies share state; derived contexts end when their parent ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"

namespace base {

using Clock = std::chrono::steady_clock;

enum class ContextError { none, canceled, deadline_exceeded };

class Context {
 public:
  struct State;
  using CancelFunc = std::function<void()>;

  // A context that never ends and carries no values.
  static Context background();

  // A child that ends when the parent ends or when the returned function is called.
  static std::pair<Context, CancelFunc> withCancel(const Context& parent);
  // A child that additionally ends at the deadline (the earlier of its own and the parent's).
  static std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration timeout);
  // A context with the parent's values but never ended by the parent.
  static Context withoutCancel(const Context& parent);
  // A child carrying one more value.
  static Context withValue(const Context& parent, std::string key, std::string value);

  bool done() const;
  ContextError error() const;
  // "context canceled" / "context deadline exceeded" / "".
  std::string errorText() const;
  // The same text with its code (ErrorCode::canceled or deadline_exceeded); only meaningful once
  // done().
  Error toError() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left until the deadline; nullopt when there is none.
  std::optional<Clock::duration> remaining() const;
  // Empty when the key is absent.
  std::string value(const std::string& key) const;

  // Blocks until the context ends or the timeout passes; true when it ended.
  bool waitFor(Clock::duration timeout) const;
  void wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, when it already has). The callback
  // runs on the thread that ends the context and must not block. Destroying the handle unregisters it.
  class Registration {
   public:
    Registration() = default;
    Registration(std::shared_ptr<State> s, unsigned long id) : state_(std::move(s)), id_(id) {}
    Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void reset();

   private:
    std::shared_ptr<State> state_;
    unsigned long id_ = 0;
  };
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// The key under which the request ID travels.
inline constexpr const char* kRequestIDKey = "request_id";

}  // namespace base
