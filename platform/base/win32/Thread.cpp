#include "platform/base/Thread.h"

#include <process.h>

#include <stdexcept>

#include "platform/base/AutomationTypes.h"

namespace platform {

struct Thread::State {
  std::function<void()> body;
  HANDLE handle = nullptr;
};

namespace {

unsigned __stdcall Run(void* argument) {
  auto* state = static_cast<Thread::State*>(argument);
  try {
    state->body();
  } catch (...) {
  }
  return 0;
}

}  // namespace

Thread::Thread(std::function<void()> body) : m_state(new State) {
  m_state->body = std::move(body);
  // _beginthreadex, not CreateThread: the C runtime's per-thread state is
  // set up and freed with the thread.
  const uintptr_t handle = _beginthreadex(nullptr, 0, &Run, m_state.get(), 0, nullptr);
  if (handle == 0) throw std::runtime_error("no thread could be started");
  m_state->handle = reinterpret_cast<HANDLE>(handle);
}

Thread::~Thread() {
  if (!m_state || m_state->handle == nullptr) return;
  WaitForSingleObject(m_state->handle, INFINITE);
  CloseHandle(m_state->handle);
}

}  // namespace platform
