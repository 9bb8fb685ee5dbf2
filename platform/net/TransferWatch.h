// How the caller of a transfer watches it and stops it: a handler told how
// far the data has come, and a cancel flag that any thread may raise. Shared
// by the engine's copy loops, the system's copy paths and the one-shot
// clients, so every transfer reports and stops alike.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>

namespace platform {

class TcpSocket;
// A monotonic clock in milliseconds, coarse (a few milliseconds) and cheap
// enough to read once per 4 KiB that moves.
unsigned long long CoarseMilliseconds() noexcept;
// Ends a receive blocked on socket now, from any thread, and sends the peer
// nothing (the socket stays open until its owner closes it).
// Async-signal-safe.
void WakeBlockedReceive(TcpSocket& socket) noexcept;

// file: the remote name; done: bytes moved so far; total: the whole size,
// -1 when unknown.
using ProgressHandler = std::function<void(const std::string& file, long long done, long long total)>;

class TransferWatch {
 public:
  // Empty, or not listening: nothing is measured and nothing is told.
  ProgressHandler progress;
  // For an owner that keeps one handler and has someone to tell only at
  // times; a transfer looks once, when it starts.
  void SetListening(bool on) noexcept { m_listening.store(on); }
  bool Listening() const noexcept { return m_listening.load(); }

  // Raises the flag and wakes a download blocked in a receive (an upload
  // stops at the next piece the peer takes). Lock-free, so it may come from another thread, from the progress
  // handler or from a signal handler.
  void RequestCancel() noexcept {
    m_cancel.store(true);
    m_waking.fetch_add(1);
    if (TcpSocket* socket = m_data.load()) WakeBlockedReceive(*socket);
    m_waking.fetch_sub(1);
  }
  bool CancelRequested() const noexcept { return m_cancel.load(std::memory_order_relaxed); }
  // A cancel ends the transfer that was in progress, not a later one.
  void ClearCancel() noexcept { m_cancel.store(false); }

  // The data connection a cancel wakes, from when it is open until Detach,
  // which must come before it closes: Detach waits out a wake in flight, so
  // no wake can reach a closed (and perhaps reused) handle.
  void Attach(TcpSocket& data) noexcept { m_data.store(&data); }
  void Detach() noexcept {
    m_data.store(nullptr);
    while (m_waking.load() != 0) {
    }
  }

 private:
  std::atomic<bool> m_cancel{false};
  std::atomic<bool> m_listening{true};
  std::atomic<TcpSocket*> m_data{nullptr};
  std::atomic<int> m_waking{0};
  static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<TcpSocket*>::is_always_lock_free &&
                std::atomic<int>::is_always_lock_free);
};

// Attaches a data connection to a watch for one scope.
class WatchedData {
 public:
  WatchedData(TransferWatch* watch, TcpSocket& data) noexcept : m_watch(watch) {
    if (m_watch) m_watch->Attach(data);
  }
  ~WatchedData() {
    if (m_watch) m_watch->Detach();
  }
  WatchedData(const WatchedData&) = delete;
  WatchedData& operator=(const WatchedData&) = delete;

 private:
  TransferWatch* m_watch;
};

// One transfer's meter. Tells the handler once when the data starts (done
// 0), at most every kIntervalMs while it moves, and once at the end with the
// count moved. A handler that throws is ignored: it cannot stop the data.
class TransferMeter {
 public:
  static constexpr unsigned long long kIntervalMs = 200;
  // Piece size for the system's sends while a handler listens: small enough
  // to tell on time on a slow link, big enough to cost nothing.
  static constexpr size_t kWatchedPiece = 256 * 1024;

  TransferMeter(TransferWatch* watch, std::string file, long long total)
      : m_watch(watch), m_file(std::move(file)), m_total(total),
        m_told(watch && watch->progress && watch->Listening()) {}
  TransferMeter(const TransferMeter&) = delete;
  TransferMeter& operator=(const TransferMeter&) = delete;

  bool Told() const noexcept { return m_told; }
  bool Cancelled() const noexcept { return m_watch && m_watch->CancelRequested(); }

  void Start() {
    if (!m_told) return;
    m_started = true;
    m_last = CoarseMilliseconds();
    Tell(0);
  }
  // count: bytes moved so far. False once a cancel has been asked: the copy
  // stops now.
  bool Moved(unsigned long long count) {
    m_count = count;
    if (m_told) {
      const unsigned long long now = CoarseMilliseconds();
      if (now - m_last >= kIntervalMs) {
        m_last = now;
        Tell(count);
      }
    }
    return !Cancelled();
  }
  // The last word, once, and only after Start.
  void End() {
    if (!m_started) return;
    m_started = false;
    Tell(m_count);
  }

 private:
  void Tell(unsigned long long count) noexcept {
    try {
      m_watch->progress(m_file, static_cast<long long>(count), m_total);
    } catch (...) {
    }
  }

  TransferWatch* m_watch;
  std::string m_file;
  long long m_total;
  bool m_told;
  bool m_started = false;
  unsigned long long m_count = 0;
  unsigned long long m_last = 0;
};

}  // namespace platform
