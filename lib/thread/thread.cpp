/*
 * Starts threads that carry a name and reports a failed start as a value. Both start functions cut
 * the name, move the body into a lambda that names its own thread before calling it, and convert
 * the std::system_error thrown by the thread constructor.
 */
#include "lib/thread/thread.h"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace qel_thread {

void set_name(std::string_view name) {
  // The kernel's limit is 16 bytes with the terminator, and pthread_setname_np rejects a longer
  // name instead of cutting it. The copy also supplies the terminator that a string_view may lack.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

qel_error::Result<std::thread> start(std::string name, std::move_only_function<void()> body) {
  const std::string cut = name.substr(0, 15);
  std::thread t;
  try {
    // The thread names itself before its body runs; naming it from here as
    // well puts the name in place by the time `start` returns.
    t = std::thread([cut, body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), cut.c_str());
      body();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(qel_error::Error::from_errno(e.code().value()));
  }
  pthread_setname_np(t.native_handle(), cut.c_str());
  return t;
}

qel_error::Result<std::jthread> start_stoppable(
    std::string name, std::move_only_function<void(std::stop_token)> body) {
  const std::string cut = name.substr(0, 15);
  std::jthread t;
  try {
    // std::jthread passes its own stop token because the lambda accepts one. `mutable` is needed
    // because calling this move_only_function requires a non-const object.
    t = std::jthread([cut, body = std::move(body)](std::stop_token stop) mutable {
      pthread_setname_np(pthread_self(), cut.c_str());
      body(std::move(stop));
    });
  } catch (const std::system_error& e) {
    return std::unexpected(qel_error::Error::from_errno(e.code().value()));
  }
  pthread_setname_np(t.native_handle(), cut.c_str());
  return t;
}

Starter default_starter() {
  return [](std::string name, std::move_only_function<void()> body) {
    return start(std::move(name), std::move(body));
  };
}

}  // namespace qel_thread
