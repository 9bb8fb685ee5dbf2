// velkftp run: call statements, one per argument or line, on one object.
#include <string>
#include <vector>

#include "host/CallSyntax.h"
#include "host/Commands.h"
#include "host/ListingOutput.h"
#include "host/ObjectCaller.h"
#include "host/StdStreams.h"
#include "platform/text/Console.h"
#include "platform/text/Text.h"

namespace host {
namespace {

// One line to standard output or error, flushed at once so that a long
// session shows each result as it comes, in order with the messages. On a
// terminal, control characters from the server are shown, not obeyed.
void Line(host::StdStream& stream, const std::string& text) {
  const bool toTerminal = platform::IsTerminal(&stream == &host::out ? platform::StandardStream::Output
                                                                      : platform::StandardStream::Error);
  stream << (toTerminal ? platform::EscapeControls(text, true) : text) << '\n';
  stream.flush();
}

// A call's first argument as messages show it: a command's verb only (the
// rest may be a password), a named argument not at all.
std::string FirstArgument(const Call& call) {
  if (call.args.empty() || call.assignment) return "";
  const CallArgument& a = call.args[0];
  if (!a.name.empty()) return "";
  switch (a.kind) {
    case CallArgument::Kind::Text: {
      std::string text = a.text;
      bool isCommand = true;
      const char* verb = "executecommand";
      for (size_t i = 0; isCommand && (i < call.name.size() || verb[i]); ++i)
        isCommand = i < call.name.size() && verb[i] && (call.name[i] | 0x20) == verb[i];
      if (isCommand) {
        const size_t start = text.find_first_not_of(" \t");
        const size_t end = start == std::string::npos ? start : text.find_first_of(" \t", start);
        text = start == std::string::npos ? "" : text.substr(start, end - start);
        return "\"" + text + (end == std::string::npos ? "\"" : " ...\"");
      }
      std::string quoted = "\"";
      for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      // A message is one line, whatever the argument holds.
      return platform::EscapeControls(quoted + "\"", false);
    }
    case CallArgument::Kind::Integer:
      return std::to_string(a.integer);
    case CallArgument::Kind::Boolean:
      return a.boolean ? "True" : "False";
    case CallArgument::Kind::Skipped:
      return "";
  }
  return "";
}

class Runner {
 public:
  Runner(HostObject* object, bool keepGoing) : m_host(object), m_object(object->caller()), m_keepGoing(keepGoing) {}

  // Runs one written call; where names it in messages ("call 2", "line 5").
  // Returns false when the run must stop now.
  bool Run(const std::string& text, const std::string& where) {
    Call call;
    std::string error;
    const ParseResult parsed = ParseCall(text, &call, &error);
    // Only a name the object knows is shown: an unknown word may be a
    // password on the wrong line.
    const bool known = !call.name.empty() && m_object.Has(call.name);
    m_label = where;
    if (known) {
      const std::string first = parsed == ParseResult::Ok ? FirstArgument(call) : "";
      m_label += " (" + call.name + (first.empty() ? "" : " " + first) + ")";
    }
    if (parsed == ParseResult::Empty) return true;
    if (parsed == ParseResult::Error) return Stop(error);
    if (call.assignment) {
      if (!m_object.Assign(call.name, call.args[0], &error)) return Stop(error);
      return true;
    }
    Value result;
    bool property = false;
    const bool done = m_object.Invoke(call, &result.v, &property, &error);
    m_host->BeforeOutput();
    if (!done) {
      if (call.commentColumn != 0)
        error += " (a ' starts a comment, at column " + std::to_string(call.commentColumn) +
                 ": strings are written in double quotes, \"a.txt\")";
      return Stop(error);
    }
    return Report(&result.v, property);
  }

  bool Assign(const std::string& name, const CallArgument& value, const std::string& label) {
    m_label = label;
    std::string error;
    return m_object.Assign(name, value, &error) || Stop(error);
  }

  int exitCode() const { return m_exit; }

 private:
  bool Report(VARIANT* result, bool property) {
    bool keepOn = true;
    if (result->vt == VT_I4 || result->vt == VT_I2) {
      const long value = result->vt == VT_I4 ? result->lVal : result->iVal;
      Line(host::out, std::to_string(value));
      if (value != 1 && !property) {
        Line(host::err, "velkftp: " + m_label + " returned " + std::to_string(value) + ": " + m_object.Reason());
        Failed();
        keepOn = m_keepGoing;
      }
    } else if (result->vt != VT_EMPTY) {
      Value text;
      if (result->vt == VT_BSTR || SUCCEEDED(VariantChangeType(&text.v, result, 0, VT_BSTR))) {
        // A listing's lines end in CR LF; the system's line end is printed.
        std::string value =
            SystemLineEnds(platform::WideToNarrow(result->vt == VT_BSTR ? result->bstrVal : text.v.bstrVal));
        const bool ended = !value.empty() && value.back() == '\n';
        Line(host::out, ended ? value.substr(0, value.size() - 1) : value);
        // An empty text is a failure when the object says why.
        if (value.empty() && !property) {
          const std::string why = m_object.Text("LastError");
          if (!why.empty()) {
            Line(host::err, "velkftp: " + m_label + " gave no text: " + why);
            Failed();
            keepOn = m_keepGoing;
          }
        }
      } else {
        Line(host::out, "(result of type " + std::to_string(result->vt) + ")");
      }
    }
    return keepOn;
  }

  // The failure's class is the exit status; the first failure's stays.
  void Failed() {
    if (m_exit != kExitOk) return;
    long code = 0;
    m_exit = m_object.Integer("LastErrorCode", &code) ? ExitStatusForClass(code) : kExitFailed;
  }

  bool Stop(const std::string& message) {
    Line(host::err, "velkftp: " + m_label + ": " + message);
    m_exit = kExitUsage;
    return false;
  }

  HostObject* m_host;
  ObjectCaller& m_object;
  bool m_keepGoing;
  int m_exit = kExitOk;
  std::string m_label;
};

}  // namespace

int ExitStatusForClass(long code) {
  if (code == 13) return kExitInterrupted;
  if (code >= 1 && code <= 14) return static_cast<int>(code);
  return kExitFailed;
}

int RunCalls(const std::vector<std::string>& calls, const RunOptions& options) {
  HostObject host;
  if (!host.Create()) return kExitUsage;
  // A progress line only where someone watches; by default not over the
  // trace, which also goes to standard error.
  host.ShowProgress(options.progress == RunOptions::Progress::On ||
                    (options.progress == RunOptions::Progress::Default && !options.trace));
  Runner runner(&host, options.keepGoing);
  bool ready = true;
  if (options.trace) {
    std::string error;
    if (!host.StartTrace(&error)) {
      host::err << "velkftp: --trace: " << error << "\n";
      ready = false;
    }
  }
  if (ready && options.timeout >= 0) ready = runner.Assign("Timeout", IntegerArgument(options.timeout), "--timeout");
  if (!ready) {
    // The runner has said why.
    return runner.exitCode() == kExitOk ? kExitUsage : runner.exitCode();
  }
  if (!calls.empty()) {
    for (size_t i = 0; i < calls.size() && !g_interrupted.load(); ++i) {
      if (!runner.Run(calls[i], "call " + std::to_string(i + 1))) break;
    }
  } else {
    std::string line;
    for (size_t n = 1; !g_interrupted.load() && host::ReadLine(line); ++n) {
      if (!runner.Run(line, "line " + std::to_string(n))) break;
    }
  }
  int exitCode = runner.exitCode();
  if (g_interrupted.load()) {
    host.BeforeOutput();
    // A cancelled transfer has said so already; anything else was cut short.
    if (exitCode == kExitOk) host::err << "velkftp: interrupted\n";
    if (exitCode != kExitUsage) exitCode = kExitInterrupted;
  }
  return exitCode;
}

}  // namespace host
