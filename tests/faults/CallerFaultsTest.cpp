// Bad input from the caller, swept over every parameter of every operation:
// line breaks, NULs, empty and huge texts in each text parameter, every kind
// of variant in each optional one, null result pointers, unusable local
// paths, calls in the wrong order. Each call fails cleanly or does exactly
// what the plain value would; nothing is injected, lost or leaked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/faults/FaultFixture.h"

namespace {

using namespace objtest;
using namespace faulttest;
using transfertest::ReadFile;
using transfertest::ScratchDir;
using transfertest::WriteFile;

const std::string kUpload = "local bytes that must stay as they are\n";

// A peer that takes any logon and refuses every other command, echoing it,
// so ReturnMessage tells which command was answered last.
std::string Refuse(const std::string& line) {
  if (line.rfind("USER", 0) == 0) return "230 in\r\n";
  if (line == "QUIT") return "221 bye\r\n";
  return "500 refused " + line.substr(0, 40) + "\r\n";
}

// ---------------------------------------------------------------------------
// The operations, with their parameters by name and the plain values

enum class Kind { RequiredText, OptionalText, OptionalInteger };

struct Param {
  std::string name;
  Kind kind;
  // Goes into a command line: a CR or LF in it refuses the call.
  bool commandLine;
  std::string text;  // plain value of a text parameter
  int number = 0;    // plain value of an integer parameter
  // How the peer sees it in the plain exchange ("USER " and the text), when
  // the refusing peer gets to see it at all.
  std::optional<std::string> sentAs = std::nullopt;
};

// One call's arguments. Texts live as long as the call.
struct Args {
  TextPool pool;
  std::map<std::string, BSTR> required;
  std::map<std::string, VARIANT> optional;
  // By-reference targets, kept here so they outlive the call.
  VARIANT inner = VEmpty();
  VARIANT inner2 = VEmpty();
  BSTR innerText = nullptr;
  LONG innerLong = 0;
};

// What an operation with a text result leaves in Outcome::result.
constexpr LONG kNoInteger = -7;

struct Outcome {
  HRESULT hr = E_UNEXPECTED;
  LONG result = kNoInteger;
  std::string text;  // text result, if the operation has one
};

struct Operation {
  std::string name;
  std::vector<Param> params;
  // Calls with args; nullResult passes a null result pointer.
  std::function<Outcome(IFunctions&, Args&, bool nullResult)> call;
};

struct Context {
  uint16_t port;
  std::string up;    // an existing local file
  std::string down;  // a local file that does not exist yet
};

std::vector<Operation> Operations(const Context& c) {
  auto T = [](std::string n, Kind k, bool line, std::string v, std::optional<std::string> sent = std::nullopt) {
    return Param{n, k, line, v, 0, sent};
  };
  auto I = [](std::string n, int v) { return Param{n, Kind::OptionalInteger, false, {}, v, std::nullopt}; };
  const Kind R = Kind::RequiredText, O = Kind::OptionalText;
  const int port = c.port;
  std::vector<Operation> ops;

  ops.push_back({"Connect",
                 {T("host", R, true, "127.0.0.1"), I("port", port), T("username", O, true, "anonymous", "USER "),
                  T("password", O, true, "guest"), T("acct", O, true, ""), T("fwhost", O, false, ""),
                  T("fwusername", O, true, ""), T("fwpassword", O, true, ""), I("fwport", 21), I("logontype", 0),
                  T("transfertype", O, false, "binary"), I("passive", 0)},
                 [](IFunctions& o, Args& a, bool null) {
                   Outcome out;
                   auto& v = a.optional;
                   out.hr = o.Connect(a.required["host"], v["port"], v["username"], v["password"], v["acct"],
                                      v["fwhost"], v["fwusername"], v["fwpassword"], v["fwport"], v["logontype"],
                                      v["transfertype"], v["passive"], null ? nullptr : &out.result);
                   return out;
                 }});
  ops.push_back({"SetCurrentDirectory", {T("directory", R, true, "pub", "CWD ")}, [](IFunctions& o, Args& a, bool null) {
                   Outcome out;
                   out.hr = o.SetCurrentDirectory(a.required["directory"], null ? nullptr : &out.result);
                   return out;
                 }});
  ops.push_back({"ExecuteCommand", {T("command", R, true, "NOOP", "")}, [](IFunctions& o, Args& a, bool null) {
                   Outcome out;
                   BSTR text = nullptr;
                   out.hr = o.ExecuteCommand(a.required["command"], null ? nullptr : &text);
                   if (!null) out.text = A(Take(text));
                   return out;
                 }});
  ops.push_back({"GetCurrentDirectory", {}, [](IFunctions& o, Args&, bool null) {
                   Outcome out;
                   BSTR text = nullptr;
                   out.hr = o.GetCurrentDirectory(null ? nullptr : &text);
                   if (!null) out.text = A(Take(text));
                   return out;
                 }});
  ops.push_back({"PutFile",
                 {T("localfile", R, false, c.up), T("remotefile", R, true, "r.bin"), I("passive", 0),
                  T("transfertype", O, false, "binary")},
                 [](IFunctions& o, Args& a, bool null) {
                   Outcome out;
                   out.hr = o.PutFile(a.required["localfile"], a.required["remotefile"], a.optional["passive"],
                                      a.optional["transfertype"], null ? nullptr : &out.result);
                   return out;
                 }});
  ops.push_back({"GetFile",
                 {T("remotefile", R, true, "r.bin"), T("localfile", O, false, c.down), I("passive", 0),
                  T("transfertype", O, false, "binary")},
                 [](IFunctions& o, Args& a, bool null) {
                   Outcome out;
                   out.hr = o.GetFile(a.required["remotefile"], a.optional["localfile"], a.optional["passive"],
                                      a.optional["transfertype"], null ? nullptr : &out.result);
                   return out;
                 }});
  ops.push_back({"ExpressPutFile",
                 {T("server", R, false, "127.0.0.1"), T("localfile", R, false, c.up),
                  T("remotefilename", R, true, "r.bin"), T("username", O, true, "anonymous", "USER "),
                  T("password", O, true, "guest"), I("port", port), I("passive", 0),
                  T("transfertype", O, false, "binary")},
                 [](IFunctions& o, Args& a, bool null) {
                   Outcome out;
                   auto& v = a.optional;
                   out.hr = o.ExpressPutFile(a.required["server"], a.required["localfile"],
                                             a.required["remotefilename"], v["username"], v["password"], v["port"],
                                             v["passive"], v["transfertype"], null ? nullptr : &out.result);
                   return out;
                 }});
  ops.push_back({"ExpressGetFile",
                 {T("server", R, false, "127.0.0.1"), T("remotefile", R, true, "r.bin"),
                  T("username", O, true, "anonymous", "USER "), T("password", O, true, "guest"), I("port", port),
                  I("passive", 0), T("localfilename", O, false, c.down), T("transfertype", O, false, "binary"),
                  I("failifexists", 0)},
                 [](IFunctions& o, Args& a, bool null) {
                   Outcome out;
                   auto& v = a.optional;
                   out.hr = o.ExpressGetFile(a.required["server"], a.required["remotefile"], v["username"],
                                             v["password"], v["port"], v["passive"], v["localfilename"],
                                             v["transfertype"], v["failifexists"], null ? nullptr : &out.result);
                   return out;
                 }});
  return ops;
}

// The plain arguments of op.
void Plain(const Operation& op, Args& a) {
  for (const Param& p : op.params) {
    if (p.kind == Kind::RequiredText) a.required[p.name] = a.pool(p.text);
    else if (p.kind == Kind::OptionalText) a.optional[p.name] = VText(a.pool(p.text));
    else a.optional[p.name] = VI4(p.number);
  }
}

// ---------------------------------------------------------------------------
// One call on a fresh object that is logged on to a fresh refusing peer

struct Observed {
  Outcome outcome;
  std::string message;               // ReturnMessage after the call
  std::vector<std::string> sent;     // lines the peer got because of the call, sorted
  std::string raw;                   // the same, as bytes
  int connections = 0;               // connections the call opened
};

class CallerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(m_dir.path() / "up.bin", kUpload);
    // Default local names resolve against the current directory: keep them
    // in the scratch directory.
    ASSERT_EQ(::getcwd(m_oldCwd, sizeof m_oldCwd), m_oldCwd);
    ASSERT_EQ(::chdir(m_dir.path().c_str()), 0);
    m_fds = CountFds();
  }
  void TearDown() override {
    EXPECT_EQ(CountFds(), m_fds) << "descriptors left open";
    EXPECT_EQ(m_dir.Names(), std::vector<std::string>{"up.bin"}) << "a local file was created or left behind";
    EXPECT_EQ(ReadFile(m_dir.path() / "up.bin"), kUpload);
    ASSERT_EQ(::chdir(m_oldCwd), 0);
  }

  Context Ctx(uint16_t port) const { return Context{port, m_dir / "up.bin", m_dir / "down.bin"}; }
  // The parameters of the operation named name, but for those of the kind
  // left out.
  std::vector<Param> ParamsOf(const std::string& name, Kind leftOut) const {
    std::vector<Param> params;
    for (const Operation& o : Operations(Ctx(21)))
      if (o.name == name)
        for (const Param& p : o.params)
          if (p.kind != leftOut) params.push_back(p);
    return params;
  }

  // set changes the plain arguments; the peer's port is only known here.
  Observed Run(const std::string& opName, const std::function<void(const Operation&, Args&)>& set,
               bool nullResult = false) {
    Observed seen;
    FakeFtpServer srv;
    srv.SetStepTimeout(std::chrono::milliseconds(2000));
    srv.AnswerAll("220 ready\r\n", Refuse).Start();
    const std::vector<Operation> ops = Operations(Ctx(srv.port()));
    const Operation& op = *std::find_if(ops.begin(), ops.end(), [&](const Operation& o) { return o.name == opName; });
    {
      ObjectPtr object = NewObject();
      EXPECT_EQ(ConnectArgs(srv.port())(*object), 1);
      EXPECT_EQ(ExecuteCommand(*object, u"NOOP mark"), "500 refused NOOP mark");
      const size_t before = srv.transcript().size();
      Args args;
      Plain(op, args);
      set(op, args);
      seen.outcome = op.call(*object, args, nullResult);
      seen.message = ReturnMessage(*object);
      Close(*object);
      EXPECT_TRUE(srv.Verify());
      ExpectWorksAgain(*object, m_dir);
      const std::vector<std::string> lines = srv.transcript(), raw = srv.rawTranscript();
      for (size_t i = before; i < lines.size(); ++i) {
        seen.sent.push_back(lines[i]);
        seen.raw += raw[i];
      }
      // The object's own QUIT from Close above.
      if (!seen.sent.empty() && seen.sent.back() == "QUIT") seen.sent.pop_back();
      seen.connections = srv.controlConnections() - 1;
    }
    std::sort(seen.sent.begin(), seen.sent.end());
    return seen;
  }

  static void ExpectRefused(const Observed& seen) {
    EXPECT_EQ(seen.outcome.hr, S_OK);
    if (seen.outcome.result != kNoInteger) {
      EXPECT_EQ(seen.outcome.result, 0);
    }
    EXPECT_EQ(seen.outcome.text, "");
    EXPECT_EQ(seen.message, "500 refused NOOP mark") << "ReturnMessage changed";
    EXPECT_TRUE(seen.sent.empty()) << "sent: " << seen.sent.front();
    EXPECT_EQ(seen.connections, 0);
  }
  static void ExpectSame(const Observed& seen, const Observed& plain) {
    EXPECT_EQ(seen.outcome.hr, plain.outcome.hr);
    EXPECT_EQ(seen.outcome.result, plain.outcome.result);
    EXPECT_EQ(seen.outcome.text, plain.outcome.text);
    EXPECT_EQ(seen.message, plain.message);
    EXPECT_EQ(seen.sent, plain.sent);
    EXPECT_EQ(seen.connections, plain.connections);
  }

  ScratchDir m_dir;
  char m_oldCwd[4096];
  int m_fds = 0;
};

std::vector<std::string> OperationNames() {
  std::vector<std::string> names;
  for (const Operation& op : Operations(Context{21, "", ""})) names.push_back(op.name);
  return names;
}

const Param& FindParam(const Operation& op, const std::string& name) {
  return *std::find_if(op.params.begin(), op.params.end(), [&](const Param& p) { return p.name == name; });
}

void SetText(const Param& p, Args& a, const std::string& value) {
  if (p.kind == Kind::RequiredText) a.required[p.name] = a.pool(value);
  else a.optional[p.name] = VText(a.pool(value));
}

// ---------------------------------------------------------------------------
// Text parameters

class TextParameters : public CallerFaults, public ::testing::WithParamInterface<std::string> {};

TEST_P(TextParameters, BreaksNulsEmptyAndHugeTexts) {
  const Observed plain = Run(GetParam(), [](const Operation&, Args&) {});
  const std::vector<Param> params = ParamsOf(GetParam(), Kind::OptionalInteger);

  for (const Param& p : params) {
    const bool raw = GetParam() == "ExecuteCommand";
    for (const std::string& brk : {std::string("\r"), std::string("\n"), std::string("\r\n")}) {
      SCOPED_TRACE(p.name + " with a line break");
      // Local paths keep their place in the scratch directory.
      const Observed seen = Run(GetParam(), [&](const Operation& o, Args& a) {
        SetText(FindParam(o, p.name), a, FindParam(o, p.name).text + brk + "INJECT");
      });
      if (p.commandLine) {
        ExpectRefused(seen);
      } else {
        EXPECT_EQ(seen.outcome.hr, S_OK);
        for (const std::string& line : seen.sent) EXPECT_NE(line.rfind("INJECT", 0), 0u) << "injected: " << line;
      }
    }
    {
      SCOPED_TRACE(p.name + " with a NUL: the text ends there");
      ExpectSame(Run(GetParam(),
                     [&](const Operation& o, Args& a) {
                       SetText(FindParam(o, p.name), a, FindParam(o, p.name).text + std::string("\0\r\nINJECT", 9));
                     }),
                 plain);
    }
    for (const std::string& odd : {std::string(), std::string(1 << 20, 'h')}) {
      // An empty raw command sends nothing and waits for the next reply,
      // without a limit like every wait of the engine: this peer has none.
      if (raw && odd.empty()) continue;
      SCOPED_TRACE(p.name + (odd.empty() ? " empty" : " of a megabyte"));
      const Observed seen = Run(GetParam(), [&](const Operation& o, Args& a) { SetText(FindParam(o, p.name), a, odd); });
      EXPECT_EQ(seen.outcome.hr, S_OK);
      if (!raw) {
        EXPECT_TRUE(seen.outcome.result == 0 || seen.outcome.result == 1) << seen.outcome.result;
      }
      // (An empty user name stands for anonymous in the one-shot operations.)
      if (p.sentAs && !odd.empty()) {
        EXPECT_NE(seen.raw.find(*p.sentAs + odd + "\r\n"), std::string::npos) << "not sent whole, as one line";
      }
    }
  }
}

std::vector<std::string> OperationsWithTextParameters() {
  std::vector<std::string> names = OperationNames();
  std::erase(names, "GetCurrentDirectory");
  return names;
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, TextParameters, ::testing::ValuesIn(OperationsWithTextParameters()),
                         [](const auto& row) { return row.param; });

// ---------------------------------------------------------------------------
// Optional parameters: every kind of variant

struct VariantCase {
  const char* name;
  // Builds the variant; a.inner, a.inner2, a.innerText and a.innerLong are
  // there for references to point at.
  std::function<VARIANT(const Param&, Args&)> make;
  bool forText;
  bool forInteger;
  bool refused;  // else it must act exactly as the plain value
};

VARIANT ByRef(VARTYPE vt, void* target) {
  VARIANT v = VEmpty();
  v.vt = static_cast<VARTYPE>(VT_BYREF | vt);
  v.byref = target;
  return v;
}
VARIANT Tagged(VARTYPE vt) {
  VARIANT v = VEmpty();
  v.vt = vt;
  return v;
}
VARIANT Plain(const Param& p, Args& a) { return p.kind == Kind::OptionalInteger ? VI4(p.number) : VText(a.pool(p.text)); }

const VariantCase kVariants[] = {
    // The same value in other dresses.
    {"I2", [](const Param& p, Args&) { return VI2(static_cast<SHORT>(p.number)); }, false, true, false},
    {"R8RoundsToIt", [](const Param& p, Args&) { return VR8(p.number + 0.4); }, false, true, false},
    {"DigitString", [](const Param& p, Args& a) { return VText(a.pool(std::to_string(p.number))); }, false, true, false},
    {"ByRefI4", [](const Param& p, Args& a) { a.innerLong = p.number; return ByRef(VT_I4, &a.innerLong); }, false, true,
     false},
    {"ByRefBstr",
     [](const Param& p, Args& a) {
       a.innerText = a.pool(p.kind == Kind::OptionalInteger ? std::to_string(p.number) : p.text);
       return ByRef(VT_BSTR, &a.innerText);
     },
     true, true, false},
    {"ByRefVariant", [](const Param& p, Args& a) { a.inner = Plain(p, a); return VRef(&a.inner); }, true, true, false},
    {"ByRefVariantTwice",
     [](const Param& p, Args& a) {
       a.inner2 = Plain(p, a);
       a.inner = VRef(&a.inner2);
       return VRef(&a.inner);
     },
     true, true, false},
    // Nothing that could stand for a value.
    {"Null", [](const Param&, Args&) { return VNull(); }, true, true, true},
    {"Missing", [](const Param&, Args&) { return VError(DISP_E_PARAMNOTFOUND); }, true, true, true},
    {"ByRefNull", [](const Param&, Args& a) { a.inner = VNull(); return VRef(&a.inner); }, true, true, true},
    {"ByRefNullPointer", [](const Param&, Args&) { return ByRef(VT_VARIANT, nullptr); }, true, true, true},
    {"ByRefI4NullPointer", [](const Param&, Args&) { return ByRef(VT_I4, nullptr); }, true, true, true},
    {"ByRefBstrNullPointer", [](const Param&, Args&) { return ByRef(VT_BSTR, nullptr); }, true, true, true},
    {"SelfReference", [](const Param&, Args& a) { a.inner = VRef(&a.inner); return VRef(&a.inner); }, true, true,
     true},
    {"ArrayOfVariants", [](const Param&, Args&) { return Tagged(VT_ARRAY | VT_VARIANT); }, true, true, true},
    {"ByRefArray", [](const Param&, Args& a) { return ByRef(VT_ARRAY | VT_I4, &a.innerLong); }, true, true, true},
    {"NullDispatch", [](const Param&, Args&) { return Tagged(VT_DISPATCH); }, true, true, true},
    {"NullUnknown", [](const Param&, Args&) { return Tagged(VT_UNKNOWN); }, true, true, true},
    {"UnknownTag", [](const Param&, Args&) { return Tagged(0x0FFF); }, true, true, true},
    {"NotANumber", [](const Param&, Args&) { return VR8(std::numeric_limits<double>::quiet_NaN()); }, true, true,
     true},
    {"Word", [](const Param&, Args& a) { return VText(a.pool("ftp")); }, false, true, true},
    {"TooBig", [](const Param&, Args&) { return VR8(1e12); }, false, true, true},
    {"I8TooBig",
     [](const Param&, Args&) {
       VARIANT v = Tagged(VT_I8);
       v.llVal = 1LL << 40;
       return v;
     },
     false, true, true},
};

class OptionalParameters : public CallerFaults, public ::testing::WithParamInterface<std::string> {};

TEST_P(OptionalParameters, EveryKindOfVariant) {
  const Observed plain = Run(GetParam(), [](const Operation&, Args&) {});
  const std::vector<Param> params = ParamsOf(GetParam(), Kind::RequiredText);
  ASSERT_FALSE(params.empty());

  for (const Param& p : params) {
    const bool integer = p.kind == Kind::OptionalInteger;
    for (const VariantCase& v : kVariants) {
      if (integer ? !v.forInteger : !v.forText) continue;
      // A 16-bit integer cannot carry every port.
      if (std::string(v.name) == "I2" && p.number > 32767) continue;
      SCOPED_TRACE(p.name + " as " + v.name);
      const Observed seen = Run(GetParam(), [&](const Operation& o, Args& a) {
        a.optional[p.name] = v.make(FindParam(o, p.name), a);
      });
      if (v.refused) ExpectRefused(seen);
      else ExpectSame(seen, plain);
    }
  }
}

std::vector<std::string> OperationsWithOptionalParameters() {
  return {"Connect", "PutFile", "GetFile", "ExpressPutFile", "ExpressGetFile"};
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, OptionalParameters, ::testing::ValuesIn(OperationsWithOptionalParameters()),
                         [](const auto& row) { return row.param; });

// ---------------------------------------------------------------------------
// Null result pointers: E_POINTER before anything happens

TEST_F(CallerFaults, NullResultPointerDoesNothing) {
  for (const std::string& name : OperationNames()) {
    SCOPED_TRACE(name);
    const Observed seen = Run(name, [](const Operation&, Args&) {}, true);
    EXPECT_EQ(seen.outcome.hr, E_POINTER);
    EXPECT_EQ(seen.message, "500 refused NOOP mark");
    EXPECT_TRUE(seen.sent.empty());
    EXPECT_EQ(seen.connections, 0);
  }
}

// ---------------------------------------------------------------------------
// Local paths that cannot serve: nothing is sent for the file, nothing is
// created anywhere.

TEST_F(CallerFaults, UnusableLocalPaths) {
  std::filesystem::create_directory(m_dir.path() / "subdir");
  const std::string directory = m_dir / "subdir";
  const std::string missing = m_dir / "missing/file.bin";
  // Even root cannot create files there.
  const std::string unwritable = "/proc/velkftp-unwritable.bin";
  struct Row {
    const char* op;
    const char* param;
    std::string path;
  };
  const Row rows[] = {
      {"GetFile", "localfile", directory},        {"GetFile", "localfile", directory + "/"},
      {"GetFile", "localfile", missing},          {"GetFile", "localfile", unwritable},
      {"PutFile", "localfile", directory},        {"PutFile", "localfile", missing},
      {"ExpressGetFile", "localfilename", directory}, {"ExpressGetFile", "localfilename", missing},
      {"ExpressGetFile", "localfilename", unwritable}, {"ExpressPutFile", "localfile", directory},
      {"ExpressPutFile", "localfile", missing},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.op) + " " + row.path);
    const Observed seen = Run(row.op, [&](const Operation& o, Args& a) { SetText(FindParam(o, row.param), a, row.path); });
    EXPECT_EQ(seen.outcome.hr, S_OK);
    EXPECT_EQ(seen.outcome.result, 0);
    for (const std::string& line : seen.sent) {
      EXPECT_NE(line.rfind("RETR", 0), 0u) << line;
      EXPECT_NE(line.rfind("STOR", 0), 0u) << line;
    }
    // The object's own connection hears nothing of a file it cannot use.
    if (std::string(row.op) == "GetFile" || std::string(row.op) == "PutFile") {
      EXPECT_TRUE(seen.sent.empty());
      EXPECT_EQ(seen.message, "500 refused NOOP mark");
    }
    EXPECT_TRUE(std::filesystem::is_directory(directory));
    EXPECT_TRUE(std::filesystem::is_empty(directory));
  }
  std::filesystem::remove(directory);
  EXPECT_FALSE(std::filesystem::exists(unwritable));
}

// ---------------------------------------------------------------------------
// Calls out of order, and logon types that do not exist

TEST_F(CallerFaults, CallsOutOfOrderAndUnknownLogonTypes) {
  FakeFtpServer srv;
  srv.AnswerAll("220 ready\r\n", Refuse).Start();
  {
    ObjectPtr object = NewObject();
    // Nothing connected yet: every operation on the connection fails and
    // opens nothing; Close is harmless, twice.
    Close(*object);
    Close(*object);
    EXPECT_EQ(GetCurrentDirectory(*object), "");
    EXPECT_EQ(SetCurrentDirectory(*object, u"pub"), 0);
    EXPECT_EQ(ExecuteCommand(*object, u"NOOP"), "");
    EXPECT_EQ(PutFile(*object, m_dir / "up.bin", "r.bin", 1), 0);
    EXPECT_EQ(GetFile(*object, "r.bin", m_dir / "down.bin", 0), 0);
    EXPECT_EQ(ReturnMessage(*object), "");
    EXPECT_EQ(srv.controlConnections(), 0);

    for (LONG type : {-1L, 9L, 65535L}) {
      SCOPED_TRACE(type);
      ConnectArgs args(srv.port());
      args.logontype = VI4(type);
      EXPECT_EQ(args(*object), 0);
      EXPECT_EQ(ReturnMessage(*object), "");
      EXPECT_FALSE(object->client().ControlSocket());
    }
    EXPECT_EQ(srv.controlConnections(), 0);

    // Connect twice: the first connection is given up with QUIT, not leaked.
    EXPECT_EQ(ConnectArgs(srv.port())(*object), 1);
    const int connected = CountFds();
    EXPECT_EQ(ConnectArgs(srv.port())(*object), 1);
    EXPECT_EQ(CountFds(), connected);
    Close(*object);
    Close(*object);
    EXPECT_FALSE(object->client().ControlSocket());
    EXPECT_TRUE(srv.Verify());
    EXPECT_EQ(srv.controlConnections(), 2);
    EXPECT_EQ(srv.transcript(),
              (std::vector<std::string>{"USER anonymous", "TYPE I", "QUIT", "USER anonymous", "TYPE I", "QUIT"}));
    ExpectWorksAgain(*object, m_dir);
  }
}

}  // namespace
