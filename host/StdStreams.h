// Standard output and error for the velkftp command, written through stdio.
// iostreams would link the C++ locale machinery (about 300 kB of code) into
// the command and set up its facets on every start; these write to the same
// FILE objects std::cout and std::cerr would, so the order of bytes is the same.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

namespace host {

class StdStream {
 public:
  explicit constexpr StdStream(bool error) : m_error(error) {}
  StdStream(const StdStream&) = delete;
  StdStream& operator=(const StdStream&) = delete;

  StdStream& operator<<(std::string_view text) {
    Tie();
    std::fwrite(text.data(), 1, text.size(), file());
    return *this;
  }
  StdStream& operator<<(char c) {
    Tie();
    std::fputc(c, file());
    return *this;
  }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>)
  StdStream& operator<<(T value) {
    return *this << std::string_view(std::to_string(value));
  }
  void flush() { std::fflush(file()); }
  std::FILE* file() const { return m_error ? stderr : stdout; }

 private:
  // As std::cerr is tied to std::cout: what went to standard output comes
  // before a message on standard error when both reach one file.
  void Tie() const {
    if (m_error) std::fflush(stdout);
  }
  bool m_error;
};

inline StdStream out(false);
inline StdStream err(true);

// One line of standard input without its newline, as std::getline reads it:
// false when input ended before any character.
inline bool ReadLine(std::string& line) {
  line.clear();
  int c = 0;
  bool any = false;
  while ((c = std::getc(stdin)) != EOF) {
    any = true;
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
  }
  return any;
}

}  // namespace host
