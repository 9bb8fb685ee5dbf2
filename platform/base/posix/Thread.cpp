/*
 * Runs a callable on a std::thread that the constructor starts and the destructor joins.
 */
#include "platform/base/Thread.h"

#include <stdexcept>
#include <system_error>
#include <thread>

namespace platform {

struct Thread::State {
  std::thread thread;
};

Thread::Thread(std::function<void()> body) : m_state(new State) {
  try {
    m_state->thread = std::thread([body = std::move(body)] {
      // An exception that left the thread's function would end the process through std::terminate.
      try {
        body();
      } catch (...) {
      }
    });
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("no thread could be started: ") + e.what());
  }
}

Thread::~Thread() {
  if (m_state && m_state->thread.joinable()) m_state->thread.join();
}

}  // namespace platform
