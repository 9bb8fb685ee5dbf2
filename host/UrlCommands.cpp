// velkftp's commands on ftp:// addresses: each one logs on, does its job
// with the object's operations, called late-bound by name, and logs off.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "host/Commands.h"
#include "host/FtpUrl.h"
#include "host/ListingOutput.h"
#include "host/Netrc.h"
#include "host/ObjectCaller.h"
#include "host/StdStreams.h"
#include "platform/text/Console.h"
#include "platform/text/Text.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// Seconds any single wait may last unless --timeout says otherwise: long
// enough for a slow server's directory listing, short enough that an
// unattended job does not hang for good on a dead link.
constexpr int kDefaultTimeout = 60;

// One command's parsed command line, filled by ParseOptions and read by the session and the
// command functions. In retries, retryDelay and connections -1 means "not given", so that Prepare
// leaves the object's own setting alone; 0 is a real value there, as in --retries 0.
struct Options {
  bool tls = false;
  std::string pin;
  bool active = false;
  bool resume = false;
  bool verify = false;
  int retries = -1;
  int retryDelay = -1;
  bool preserveTime = false;
  int connections = -1;
  // This has no "not given" value: Prepare assigns it in every case, so the object's own default
  // does not apply here.
  int timeout = kDefaultTimeout;
  // Default and On differ once --trace is given: Default then drops the progress line, On keeps
  // it.
  enum class Progress { Default, On, Off } progress = Progress::Default;
  bool trace = false;
  bool json = false;
  bool longListing = false;   // ls -l
  bool parents = false;       // mkdir -p
  bool recursive = false;     // rmdir -r
  bool reverse = false;       // mirror -R
  bool deleteExtra = false;   // mirror --delete
  bool removeSource = false;  // get, put --remove-source
  bool passwordStdin = false;
  bool noNetrc = false;
  std::string netrcFile;
  std::vector<std::string> words;  // the command's operands
};

// The operand limits count what is left after the options are taken out, the address included. So
// "ls -l URL" has one word, not two.
struct CommandInfo {
  const char* name;
  int minWords, maxWords;
  const char* usage;
};

// RunUrlCommand reads words[0], words[1] and words.back() relying on these minimums; lowering one
// needs a check there.
const CommandInfo kCommands[] = {
    {"get", 1, 2, "get URL [LOCAL]"},
    {"put", 2, 1000, "put LOCAL... URL"},
    {"ls", 1, 1, "ls [-l] [--json] URL"},
    {"rm", 1, 1000, "rm URL..."},
    {"mv", 2, 2, "mv URL NEWPATH"},
    {"mkdir", 1, 1, "mkdir [-p] URL"},
    {"rmdir", 1, 1, "rmdir [-r] URL"},
    {"exists", 1, 1, "exists URL"},
    {"size", 1, 1, "size URL"},
    {"time", 1, 1, "time URL"},
    {"mirror", 2, 2, "mirror [-R] [--delete] URL DIR  |  mirror -R DIR URL"},
};

// The match is exact and case-sensitive. The pointer leads into the static table and so stays
// valid as long as the program runs.
const CommandInfo* FindCommand(const std::string& word) {
  for (const CommandInfo& c : kCommands)
    if (word == c.name) return &c;
  return nullptr;
}

// Returns the status so that a function with an exit status can end with "return Usage(...)"; the
// functions that return bool drop it and return false.
int Usage(const std::string& message) {
  host::err << "velkftp: " << message << "\nTry 'velkftp --help'.\n";
  return kExitUsage;
}

// Takes digits only: a sign, a blank or an empty text is refused, and *value is written only on
// success. The limit of ten characters keeps v below 10^10, which a 64-bit long holds, so
// 2147483648 is turned away by the range check and not by an overflow. For "42" v goes 0, 4, 4 *
// 10 + 2 = 42.
bool WholeNumber(const std::string& text, long low, long high, long* value) {
  if (text.empty() || text.size() > 10) return false;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

// The options that only turn something on or off, and those that take a
// whole number, by their spellings.
struct Switch {
  // The pointer to member lets one branch of ParseOptions set whichever flag the entry names. The
  // value is kept beside it because --passive stores false where --active stores true; of the two,
  // the last one given wins.
  const char* name;
  const char* alias;
  bool Options::*field;
  bool value;
};
// Letter case matters: -r and -R, or -p here and -P among the counts, are different options. An
// entry is accepted for every command at this stage; RunUrlCommand later refuses the ones that do
// not fit the command.
const Switch kSwitches[] = {
    {"--tls", nullptr, &Options::tls, true},
    {"--active", nullptr, &Options::active, true},
    {"--passive", nullptr, &Options::active, false},
    {"--resume", "-c", &Options::resume, true},
    {"--verify", nullptr, &Options::verify, true},
    {"--preserve-time", nullptr, &Options::preserveTime, true},
    {"--trace", nullptr, &Options::trace, true},
    {"--json", nullptr, &Options::json, true},
    {"-l", nullptr, &Options::longListing, true},
    {"-p", "--parents", &Options::parents, true},
    {"-r", "--recursive", &Options::recursive, true},
    {"-R", "--reverse", &Options::reverse, true},
    {"--delete", nullptr, &Options::deleteExtra, true},
    {"--remove-source", "-E", &Options::removeSource, true},
    {"--password-stdin", nullptr, &Options::passwordStdin, true},
    {"--no-netrc", nullptr, &Options::noNetrc, true},
};
// Both limits are inclusive. The text in what completes a message such as "--retries needs a
// number of retries from 0 to 100, not 'x'". Each upper limit must fit an int, because
// ParseOptions casts the number down to one.
struct Count {
  const char* name;
  const char* alias;
  const char* what;
  long low, high;
  int Options::*field;
};
const Count kCounts[] = {
    {"--retries", nullptr, "a number of retries", 0, 100, &Options::retries},
    {"--retry-delay", nullptr, "a number of seconds", 0, 3600, &Options::retryDelay},
    // As many as the object's Connections takes (a batch's limit).
    {"-P", "--parallel", "a number of connections", 1, 16, &Options::connections},
    {"--timeout", nullptr, "a number of seconds (0 for no limit)", 0, 2147483647L, &Options::timeout},
};

// The table's entry spelled as the argument, or null.
template <typename Entry, size_t N>
const Entry* Spelled(const Entry (&table)[N], const std::string& argument) {
  // Works for both tables, as both entry types have name and alias. The alias is tested for null
  // first: comparing a std::string with a null pointer is undefined behaviour.
  for (const Entry& e : table)
    if (argument == e.name || (e.alias != nullptr && argument == e.alias)) return &e;
  return nullptr;
}

// Reads the options wherever they stand among the operands ("--" ends
// them). False after saying what is wrong.
bool ParseOptions(const std::vector<std::string>& args, Options* o) {
  for (size_t i = 0; i < args.size(); ++i) {
    // Stays bound to the option itself when value moves i on, so the messages name the option and
    // not its value.
    const std::string& a = args[i];
    // Takes the next argument whatever it looks like, even one that starts with '-'. It advances
    // the loop's own i, captured by reference; without that the value would be read a second time,
    // as an operand.
    auto value = [&](const char* what, std::string* out) {
      if (i + 1 >= args.size()) {
        Usage(a + " needs " + what);
        return false;
      }
      *out = args[++i];
      return true;
    };
    // Goes through value first, so a missing number and a malformed one get different messages.
    // "--timeout -1" arrives here as the text "-1" and is refused by WholeNumber.
    auto number = [&](const char* what, long low, long high, long* out) {
      std::string text;
      if (!value(what, &text)) return false;
      if (!WholeNumber(text, low, high, out)) {
        Usage(a + " needs " + what + " from " + std::to_string(low) + " to " + std::to_string(high) + ", not '" +
              text + "'");
        return false;
      }
      return true;
    };
    const Switch* flag = Spelled(kSwitches, a);
    const Count* count = Spelled(kCounts, a);
    long n = 0;
    if (a == "--") {
      // Copies the rest unread, which is how a local file called "-l" can be named: put -- -l URL.
      // When "--" is the last argument the range is empty and nothing is added.
      o->words.insert(o->words.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      return true;
    } else if (flag) {
      o->*flag->field = flag->value;
    } else if (count) {
      if (!number(count->what, count->low, count->high, &n)) return false;
      o->*count->field = static_cast<int>(n);
    } else if (a == "--pin") {
      if (!value("a certificate's SHA-256 fingerprint", &o->pin)) return false;
    } else if (a == "--progress") {
      o->progress = Options::Progress::On;
    } else if (a == "--no-progress") {
      o->progress = Options::Progress::Off;
    } else if (a == "--netrc-file") {
      if (!value("a file name", &o->netrcFile)) return false;
    } else if (a.size() > 1 && a[0] == '-') {
      // Spellings are compared whole, so joined forms such as -lp or --timeout=5 end up here too.
      // A lone "-" is no option and goes on to the operands.
      Usage("unknown option " + a);
      return false;
    } else {
      o->words.push_back(a);
    }
  }
  return true;
}

// Output for people or scripts: on a terminal, control characters from
// the server are shown, not obeyed.
void Print(const std::string& text) {
  // The line ends are converted before the escaping, so the escaping works on the text just as it
  // is about to be written.
  const std::string lines = SystemLineEnds(text);
  host::out << (platform::IsTerminal(platform::StandardStream::Output) ? platform::EscapeControls(lines, true) : lines);
  // Without the flush a result could still sit in a buffer while a later message already shows on
  // standard error.
  host::out.flush();
}

// For failures that are no usage mistake: there is no pointer to --help, and the caller picks the
// status. The terminal test is made for standard error by itself, since either stream may be
// redirected without the other. Reasons passed in can quote the server, hence the escaping.
void Message(const std::string& text) {
  host::err << "velkftp: "
            << (platform::IsTerminal(platform::StandardStream::Error) ? platform::EscapeControls(text, true) : text)
            << "\n";
}

// hasPassword tells an empty password from none. An empty line on standard input sets it with
// password "", and Open then passes an empty password on; when it is false, Open leaves the
// argument out altogether.
struct Credentials {
  std::string user;  // "" for anonymous
  std::string password;
  bool hasPassword = false;
  std::string account;
};

// Where the password comes from, in order: standard input when asked,
// ~/.netrc, a prompt on a terminal; anonymous when no user is named
// anywhere. Never the command line. 0 when found, else the exit status
// after saying why.
int FindCredentials(const Options& o, const FtpUrl& url, Credentials* c) {
  c->user = url.user;
  if (o.passwordStdin) {
    // Standard input supplies the password only, and ~/.netrc is not consulted on this path, so
    // the user has to come from the address. The test comes before the read so that no input is
    // consumed in vain.
    if (c->user.empty()) return Usage("--password-stdin needs a user in the address: ftp://USER@HOST/");
    std::string line;
    if (!host::ReadLine(line)) {
      Message("--password-stdin: standard input ended before a password");
      return kExitUsage;
    }
    // Input with CR LF line ends leaves a CR behind that would count as part of the password. Just
    // one is taken off.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    c->password = line;
    c->hasPassword = true;
    return kExitOk;
  }
  if (!o.noNetrc) {
    // A file named with --netrc-file replaces the one in the home directory. With neither a name
    // nor a home directory, file stays empty and the lookup is skipped.
    std::string file = o.netrcFile;
    if (file.empty()) {
      const std::string home = platform::HomeDirectory();
      if (!home.empty()) file = home + "/.netrc";
    }
    if (!file.empty()) {
      std::string text, why;
      switch (platform::ReadPrivateFile(file, &text, &why)) {
        case platform::PrivateFileRead::Read: {
          const NetrcEntry e = LookUpNetrc(text, url.host, c->user);
          if (e.found) {
            // A user named in the address is kept; the entry's login fills in only for an address
            // without one. The test after this block relies on it to tell an anonymous logon from
            // a named one.
            if (c->user.empty()) c->user = e.login;
            c->password = e.password;
            // An entry may have no password; hasPassword then stays false and the prompt below
            // gets its turn.
            c->hasPassword = e.hasPassword;
            c->account = e.account;
          }
          break;
        }
        case platform::PrivateFileRead::Missing:
          // A missing file is an error only if the user asked for it by name; having no ~/.netrc
          // is normal and the search goes on. An exposed or unreadable file ends the command in
          // both cases. Status 3 is the help text's class for local files.
          if (!o.netrcFile.empty()) {
            Message("--netrc-file " + file + ": no such file");
            return 3;
          }
          break;
        case platform::PrivateFileRead::Exposed:
          Message(file + " is not used: " + why);
          return 3;
        case platform::PrivateFileRead::Failed:
          Message(file + " cannot be read: " + why);
          return 3;
      }
    }
  }
  // These cases need no prompt: no user at all, a password already found, or one of the two
  // customary names for anonymous access, which go out without a password.
  if (c->user.empty() || c->hasPassword || c->user == "anonymous" || c->user == "ftp") return kExitOk;
  std::string why;
  if (platform::ReadSecretFromTerminal("Password for " + c->user + "@" + url.host + ": ", &c->password, &why)) {
    c->hasPassword = true;
    return kExitOk;
  }
  // Ctrl-C at the prompt also makes the read fail. Asking this first gives the interrupt's status
  // instead of a complaint about a missing password.
  if (g_interrupted.load()) return kExitInterrupted;
  Message("no password for " + c->user + "@" + url.host + " (" + why +
          "): give it in ~/.netrc, on standard input with --password-stdin, or run on a terminal");
  return kExitUsage;
}

// Holds the object for the length of one command. Prepare must come first, as it creates the
// object that Need, Open and Operation work on; Open then logs on, and the destructor logs off.
// Members are looked up at run time, so a module without one of them leads to a message naming
// what is lacking.
class UrlSession {
 public:
  UrlSession(const Options& o, const std::string& command) : m_o(o), m_command(command) {}

  // Creates the object and applies the options; 0 or the exit status.
  int Prepare() {
    if (!m_host.Create()) return kExitUsage;
    // The progress line and the trace both go to standard error, so by default the trace displaces
    // the progress line.
    m_host.ShowProgress(m_o.progress == Options::Progress::On ||
                        (m_o.progress == Options::Progress::Default && !m_o.trace));
    if (m_o.trace) {
      std::string error;
      if (!m_host.StartTrace(&error)) {
        Message("--trace: " + error);
        return kExitUsage;
      }
    }
    // Assigned even without --timeout, which is how kDefaultTimeout reaches the object. The
    // settings that follow are touched only when their option was given, so a module that lacks,
    // say, Verify is refused only if --verify is used.
    if (int r = Set("Timeout", IntegerArgument(m_o.timeout), "--timeout"); r != kExitOk) return r;
    if (m_o.resume)
      if (int r = Set("Resume", IntegerArgument(1), "--resume"); r != kExitOk) return r;
    if (m_o.verify)
      if (int r = Set("Verify", IntegerArgument(1), "--verify"); r != kExitOk) return r;
    if (m_o.retries >= 0)
      if (int r = Set("Retries", IntegerArgument(m_o.retries), "--retries"); r != kExitOk) return r;
    if (m_o.retryDelay >= 0)
      if (int r = Set("RetryPause", IntegerArgument(m_o.retryDelay), "--retry-delay"); r != kExitOk) return r;
    if (m_o.preserveTime)
      if (int r = Set("PreserveTime", IntegerArgument(1), "--preserve-time"); r != kExitOk) return r;
    if (m_o.connections >= 0)
      if (int r = Set("Connections", IntegerArgument(m_o.connections), "-P"); r != kExitOk) return r;
    return kExitOk;
  }

  // Logs on to url's server; 0 or the exit status after saying why.
  int Open(const FtpUrl& url) {
    // Without TLS there is no certificate to hold the pin against, so the option is refused
    // instead of being ignored.
    if (!m_o.pin.empty() && !m_o.tls && !url.implicitTls)
      return Usage("--pin needs TLS: --tls, or an ftps:// address");
    const int security = url.implicitTls ? 2 : m_o.tls ? 1 : 0;
    if (security != 0)
      if (int r = Set("Security", IntegerArgument(security), url.implicitTls ? "ftps://" : "--tls"); r != kExitOk)
        return r;
    // Like Security, this has to be in place before Connect, the call it governs.
    if (!m_o.pin.empty())
      if (int r = Set("TrustedCertificate", TextArgument(m_o.pin), "--pin"); r != kExitOk) return r;
    Credentials c;
    // Comes after the settings, so that a refused option is reported before the user is asked to
    // type a password.
    if (int r = FindCredentials(m_o, url, &c); r != kExitOk) return r;
    // The host is positional and the rest go by name, so that each can be left out by itself: an
    // anonymous logon passes only the host and the port.
    Call connect{"Connect", {TextArgument(url.host), NamedArgument("port", IntegerArgument(url.PortOrDefault()))}};
    if (!c.user.empty()) connect.args.push_back(NamedArgument("username", TextArgument(c.user)));
    if (c.hasPassword) connect.args.push_back(NamedArgument("password", TextArgument(c.password)));
    if (!c.account.empty()) connect.args.push_back(NamedArgument("acct", TextArgument(c.account)));
    // The password is in memory only as long as the call needs it.
    c.password.assign(c.password.size(), '\0');
    const int r = Operation(connect, url.Display());
    // The arguments carry their own copy of the password. This stands before the result is looked
    // at, so it runs after a refused logon as well. Assigning the same length writes over the
    // characters, where clear() would only reset the length.
    for (CallArgument& a : connect.args) a.text.assign(a.text.size(), '\0');
    // Set only after a logon that worked, so the destructor sends no Close for a connection that
    // never came about.
    if (r == kExitOk) m_open = true;
    return r;
  }

  // Runs on each return from RunUrlCommand once the session exists. It uses Invoke and not
  // Operation, so a Close that fails prints nothing and cannot change the exit status, which is
  // settled by then.
  ~UrlSession() {
    if (!m_open) return;
    Value ignored;
    bool property = false;
    std::string error;
    m_host.caller().Invoke(Call{"Close", {}}, &ignored.v, &property, &error);
    m_host.BeforeOutput();
  }

  // Whether the module has member; else says what needs it. The exit
  // status when missing.
  bool Need(const std::string& member, const std::string& forWhat) {
    // The result is a plain bool, true when the member is there; callers turn false into
    // kExitUsage themselves.
    if (m_host.caller().Has(member)) return true;
    Message("the registered VelkFTP module has no " + member + ", which " + forWhat +
            " needs: register a newer one (velkftp register PATH/VelkFTP.so)");
    return false;
  }

  // Calls an operation whose result is 1 for success (or a text); on
  // success *result (when given) holds the value. 0 or the exit status
  // after the failure was told, naming what.
  int Operation(const Call& call, const std::string& what, VARIANT* result = nullptr, bool emptyTextFails = true) {
    Value local;
    // The value is needed to judge success even if the caller does not want it; it then goes into
    // local.
    VARIANT* out = result ? result : &local.v;
    bool property = false;
    std::string error;
    const bool done = m_host.caller().Invoke(call, out, &property, &error);
    m_host.BeforeOutput();
    // The call could not be made at all, for instance for an unknown name or arguments that do not
    // fit. That is kept apart from an operation that ran and failed: the reason comes from Invoke
    // and the status is that of a usage error.
    if (!done) {
      Message(m_command + " " + what + ": " + call.name + ": " + error);
      return kExitUsage;
    }
    // The type of the result decides what counts as failure: an integer other than 1, a negative
    // double (0 passes, as the size of an empty file must), or an empty text with a reason. Other
    // types count as success.
    bool failed = false;
    if (out->vt == VT_I4 || out->vt == VT_I2) {
      failed = (out->vt == VT_I4 ? out->lVal : out->iVal) != 1;
    } else if (out->vt == VT_BSTR && emptyTextFails) {
      // An empty text alone proves nothing, since an empty directory also lists as "". Only a
      // LastError beside it makes it a failure.
      failed = SysStringLen(out->bstrVal) == 0 && !m_host.caller().Text("LastError").empty();
    } else if (out->vt == VT_R8) {
      failed = out->dblVal < 0;
    }
    // An interrupt sends even a successful result to Failure, so the command ends with the
    // interrupt's status.
    if (!failed && !g_interrupted.load()) return kExitOk;
    return Failure(what);
  }

  // The last operation failed: says why, and gives its class as the status.
  int Failure(const std::string& what) {
    // The reason belongs to the object's last operation, so this must be called before another one
    // is made.
    Message(m_command + " " + what + ": " + m_host.caller().Reason());
    // An interrupt outranks the error class. Without one, an object that gives no LastErrorCode
    // leads to the general status kExitFailed.
    if (g_interrupted.load()) return kExitInterrupted;
    long code = 0;
    return m_host.caller().Integer("LastErrorCode", &code) ? ExitStatusForClass(code) : kExitFailed;
  }

  // For callers that need their own reading of a result, as Exists does, or a property afterwards,
  // as Mirror does.
  ObjectCaller& caller() { return m_host.caller(); }
  bool passive() const { return !m_o.active; }

 private:
  int Set(const std::string& name, const CallArgument& value, const std::string& option) {
    // Looked up before the assignment so that the message can name both the option and the
    // property it needs. Either failure gives kExitUsage.
    if (!m_host.caller().Has(name)) {
      Message(option + " needs " + name + ", which the registered VelkFTP module does not have: register a newer one");
      return kExitUsage;
    }
    std::string error;
    if (m_host.caller().Assign(name, value, &error)) return kExitOk;
    Message(option + ": " + error);
    return kExitUsage;
  }

  // Kept by reference, so the options must outlive the session; RunUrlCommand declares them first
  // for that.
  const Options& m_o;
  std::string m_command;
  HostObject m_host;
  bool m_open = false;
};

// Serves the main address, rm's list and mv's target. On false the message is already out, so
// callers only return.
bool ParseUrlWord(const std::string& word, FtpUrl* url) {
  std::string error;
  if (ParseFtpUrl(word, url, &error)) return true;
  Usage("not an address I can use: " + error);
  return false;
}

std::string LocalTargetFor(const std::string& local, const std::string& remoteName) {
  if (local.empty()) return remoteName;
  std::error_code ec;
  if (local.back() == '/' || fs::is_directory(local, ec)) return (fs::path(local) / remoteName).string();
  return local;
}

int Get(UrlSession& s, const Options& o, const FtpUrl& url) {
  const std::string name = url.BaseName();
  // RunUrlCommand tests the same before the logon; here it ensures that the local target gets a
  // name.
  if (name.empty()) return Usage("get needs a file's address, not a directory's (mirror fetches a directory)");
  const std::string local = LocalTargetFor(o.words.size() > 1 ? o.words[1] : "", name);
  const int r = s.Operation(
      Call{"GetFile", {TextArgument(url.path), TextArgument(local), BooleanArgument(s.passive())}}, url.Display());
  // Only a download that is whole here (and verified, with --verify) lets
  // the server's file go.
  if (r != kExitOk || !o.removeSource) return r;
  // The suffix shows up only if the deletion fails, and tells the user that the download itself is
  // complete. The status is then that of the deletion.
  return s.Operation(Call{"DeleteFile", {TextArgument(url.path)}}, url.Display() + " (downloaded, not deleted)");
}

// What a local file is now, to tell whether it changed while it was sent.
struct LocalState {
  // False means nothing is known about the file. Two such states compare equal, so Put has to test
  // found as well before it takes equality for "unchanged".
  bool found = false;
  std::uintmax_t size = 0;
  fs::file_time_type modified{};
  bool operator==(const LocalState&) const = default;
};
LocalState LocalStateOf(const std::string& path) {
  LocalState state;
  std::error_code ec;
  // found becomes true only when the kind, the size and the time could all be read. A directory, a
  // pipe or a file that has vanished gives the empty state.
  if (!fs::is_regular_file(path, ec)) return state;
  state.size = fs::file_size(path, ec);
  if (ec) return state;
  state.modified = fs::last_write_time(path, ec);
  state.found = !ec;
  return state;
}

// put LOCAL... URL: several files go into the directory the URL names.
int Put(UrlSession& s, const Options& o, const FtpUrl& url) {
  int status = kExitOk;
  // The last word is the address, so the loop stops one short: for "a b URL" i takes 0 and 1. An
  // interrupt keeps the next file from being started.
  for (size_t i = 0; i + 1 < o.words.size() && !g_interrupted.load(); ++i) {
    const std::string& local = o.words[i];
    std::string remote = url.path;
    // Only the last part of the local path is used: /tmp/report.csv arrives as report.csv in the
    // address's directory.
    if (url.directory) remote = JoinRemote(url.path, fs::path(local).filename().string());
    // Must be taken before the upload: the comparison afterwards is what shows that the file was
    // altered meanwhile.
    const LocalState before = LocalStateOf(local);
    int r = s.Operation(
        Call{"PutFile", {TextArgument(local), TextArgument(remote), BooleanArgument(s.passive())}}, url.Display());
    if (r == kExitOk && o.removeSource) {
      std::error_code ec;
      if (!before.found || !(LocalStateOf(local) == before)) {
        Message("put " + url.Display() + ": " + local + " was uploaded but stays: it changed while it was sent");
        // Reported as a failed verification, the help text's class 12, although the server has
        // received a file.
        r = 12;
      } else if (!fs::remove(local, ec)) {
        Message("put " + url.Display() + ": " + local + " was uploaded but cannot be removed: " + ec.message());
        r = 3;
      }
    }
    // Keeps the first failure. Later files are still sent, and their success does not hide it.
    if (status == kExitOk) status = r;
  }
  return status;
}

int List(UrlSession& s, const Options& o, const FtpUrl& url) {
  // JSON needs the detailed fields too, so --json asks for them even without -l.
  const bool details = o.longListing || o.json;
  Value listing;
  const int r = s.Operation(
      Call{"ListDirectory", {TextArgument(url.path), BooleanArgument(s.passive()), BooleanArgument(details)}},
      url.Display(), &listing.v);
  if (r != kExitOk) return r;
  const std::string text = listing.v.vt == VT_BSTR ? platform::WideToNarrow(listing.v.bstrVal) : "";
  if (!details) {
    Print(text);
  } else if (o.json) {
    // Goes round Print, since its \xHH form is no valid escape in JSON. This branch also wins when
    // -l and --json are both given.
    host::out << DetailsJson(ParseDetails(text));
  } else {
    Print(FormatDetails(ParseDetails(text), platform::IsTerminal(platform::StandardStream::Output)));
  }
  return kExitOk;
}

// rm's addresses, all read before anything is deleted: one server, one logon.
bool ReadRemoveAddresses(const Options& o, const FtpUrl& first, std::vector<FtpUrl>* urls) {
  // Starts with the first address again, so urls ends up holding all of them in the order given.
  for (const std::string& word : o.words) {
    FtpUrl url;
    if (!ParseUrlWord(word, &url)) return false;
    // One logon serves them all, so whatever shapes the logon must agree. Comparing PortOrDefault
    // lets an address without a port match one that spells out the default.
    if (url.host != first.host || url.PortOrDefault() != first.PortOrDefault() || url.user != first.user ||
        url.implicitTls != first.implicitTls) {
      Usage("rm takes addresses on one server, logged on once");
      return false;
    }
    urls->push_back(url);
  }
  return true;
}

// Goes on after a failure and returns the first one: results 10, 0, 11 give 10. After an interrupt
// the remaining files are left alone.
int Remove(UrlSession& s, const std::vector<FtpUrl>& urls) {
  int status = kExitOk;
  for (const FtpUrl& url : urls) {
    const int r = s.Operation(Call{"DeleteFile", {TextArgument(url.path)}}, url.Display());
    if (status == kExitOk) status = r;
    if (g_interrupted.load()) break;
  }
  return status;
}

int Move(UrlSession& s, const Options& o, const FtpUrl& url) {
  if (!s.Need("RenameFile", "mv")) return kExitUsage;
  std::string to = o.words[1];
  // The new name may be a path, passed on as typed, or an address. For an address ending in '/'
  // the old base name is appended, so a.txt moved to .../old/ becomes old/a.txt. Only the host and
  // port are compared; the session stays logged on as the first address's user.
  if (LooksLikeFtpUrl(to)) {
    FtpUrl target;
    if (!ParseUrlWord(to, &target)) return kExitUsage;
    if (target.host != url.host || target.PortOrDefault() != url.PortOrDefault())
      return Usage("mv renames on one server: the new name's address names another");
    to = target.path;
    if (target.directory) to = JoinRemote(target.path, url.BaseName());
  }
  return s.Operation(Call{"RenameFile", {TextArgument(url.path), TextArgument(to)}}, url.Display());
}

int MakeDirectory(UrlSession& s, const Options& o, const FtpUrl& url) {
  if (!s.Need("MakeDirectory", "mkdir")) return kExitUsage;
  // The object makes the parents when told to by the second argument; the path is not taken apart
  // here.
  return s.Operation(Call{"MakeDirectory", {TextArgument(url.path), BooleanArgument(o.parents)}}, url.Display());
}

int RemoveDirectory(UrlSession& s, const Options& o, const FtpUrl& url) {
  if (!s.Need("RemoveDirectory", "rmdir")) return kExitUsage;
  return s.Operation(Call{"RemoveDirectory", {TextArgument(url.path), BooleanArgument(o.recursive)}}, url.Display());
}

// Calls Invoke itself because Operation takes 0 for a failure and prints a message, whereas here 0
// is an answer: not there.
int Exists(UrlSession& s, const FtpUrl& url) {
  if (!s.Need("FileExists", "exists")) return kExitUsage;
  Value result;
  bool property = false;
  std::string error;
  const bool done = s.caller().Invoke(Call{"FileExists", {TextArgument(url.path)}}, &result.v, &property, &error);
  if (!done) {
    Message("exists " + url.Display() + ": FileExists: " + error);
    return kExitUsage;
  }
  // A result that is no integer becomes -1, which is neither answer and so is reported as a
  // failure.
  const long value = result.v.vt == VT_I4 ? result.v.lVal : result.v.vt == VT_I2 ? result.v.iVal : -1;
  if (value == 1) return kExitOk;
  // 0 with a reason: it could not tell.
  if (value != 0 || !s.caller().Text("LastError").empty()) return s.Failure(url.Display());
  // A plain "no": the status says it, without a message.
  return kExitFailed;
}

int Fact(UrlSession& s, const FtpUrl& url, const char* member, const char* command) {
  if (!s.Need(member, command)) return kExitUsage;
  Value result;
  const int r = s.Operation(Call{member, {TextArgument(url.path)}}, url.Display(), &result.v);
  if (r != kExitOk) return r;
  Value text;
  if (result.v.vt == VT_R8) {
    // A double is printed without decimals or exponent, so 5000000000.0 comes out as 5000000000.
    // Whole numbers up to 2^53 are exact in a double.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", result.v.dblVal);
    Print(std::string(buf) + "\n");
  } else if (SUCCEEDED(VariantChangeType(&text.v, &result.v, 0, VT_BSTR))) {
    Print(platform::WideToNarrow(text.v.bstrVal) + "\n");
  }
  return kExitOk;
}

// One file of a batch: the component's "name TAB result TAB reason TAB
// bytes" line.
struct BatchFile {
  std::string name, result, reason, bytes;
};

// Borrows the listing parser, so the fields arrive under its names. The line "a.txt TAB done TAB
// TAB 120" parses as type a.txt, size done, an empty time and name 120, which become name, result,
// reason and bytes.
std::vector<BatchFile> ParseBatchResults(const std::string& text) {
  std::vector<BatchFile> files;
  for (const ListingEntry& e : ParseDetails(text)) {
    // The same four-field shape as a detailed listing.
    files.push_back(BatchFile{e.type, e.size, e.time, e.name});
  }
  return files;
}

// The braces and separators are written by hand, so the values must go through the Json helpers: a
// quote in a file name put in raw would end the string early.
std::string BatchJson(const std::vector<BatchFile>& files) {
  return JsonArray(files, [](const BatchFile& f) {
    return "{\"name\": " + JsonString(f.name) + ", \"result\": " + JsonString(f.result) +
           ", \"reason\": " + JsonString(f.reason) + ", \"bytes\": " + JsonCount(f.bytes, "0") + "}";
  });
}

// mirror URL DIR: the local directory made like the remote one; -R the
// other way. New and changed files move (by size and time), the whole tree;
// --delete removes what the source lacks, inside the target only.
int Mirror(UrlSession& s, const Options& o, const FtpUrl& url) {
  const std::string local = o.reverse ? o.words[0] : o.words[1];
  std::error_code ec;
  // With -R the directory is the source and has to exist: an empty one in its place would, with
  // --delete, make everything on the server count as extra. For a download it is the target and is
  // created when missing, parents included.
  if (o.reverse && !fs::is_directory(local, ec)) return Usage("mirror -R DIR URL: " + local + " is no directory");
  if (!o.reverse && !fs::exists(local, ec)) fs::create_directories(local, ec);
  Value result;
  const int r = s.Operation(Call{"Synchronize",
                                 {TextArgument(local), TextArgument(url.path),
                                  TextArgument(o.reverse ? "upload" : "download"), BooleanArgument(o.deleteExtra),
                                  CallArgument{}, BooleanArgument(s.passive())}},
                            url.Display(), &result.v);
  // Read even when Synchronize failed, so that the files handled before the failure are still
  // counted or listed. The status r is returned unchanged at the end.
  const std::vector<BatchFile> files = ParseBatchResults(s.caller().Text("BatchResults"));
  if (o.json) {
    host::out << BatchJson(files);
    host::out.flush();
  } else {
    size_t done = 0, deleted = 0, failed = 0, skipped = 0;
    for (const BatchFile& f : files) {
      // Any result other than these three counts as skipped, which the summary mentions only when
      // it is not 0: "3 transferred, 0 deleted, 1 failed".
      if (f.result == "done") ++done;
      else if (f.result == "deleted") ++deleted;
      else if (f.result == "failed") ++failed;
      else ++skipped;
      if (f.result == "failed") Message("mirror " + url.Display() + ": " + f.name + ": " + f.reason);
    }
    Print(std::to_string(done) + " transferred, " + std::to_string(deleted) + " deleted, " +
          std::to_string(failed) + " failed" + (skipped != 0 ? ", " + std::to_string(skipped) + " skipped" : "") +
          "\n");
  }
  return r;
}

}  // namespace

// Main asks this before it calls RunUrlCommand, which depends on the answer having been true.
bool IsUrlCommand(const std::string& word) { return FindCommand(word) != nullptr; }

// The command must be in kCommands, since info is used without a null test. What the command line
// alone can get wrong is settled before the object is created, so such a mistake costs neither a
// connection nor a password prompt.
int RunUrlCommand(const std::string& command, const std::vector<std::string>& args) {
  const CommandInfo* info = FindCommand(command);
  Options o;
  if (!ParseOptions(args, &o)) return kExitUsage;
  const int count = static_cast<int>(o.words.size());
  if (count < info->minWords || count > info->maxWords) return Usage("usage: velkftp " + std::string(info->usage));
  // ParseOptions takes each option for each command, so the ones that would mean nothing are
  // refused here rather than silently ignored.
  if (o.longListing && command != "ls") return Usage("-l is an option of ls");
  if (o.parents && command != "mkdir") return Usage("-p is an option of mkdir");
  if (o.recursive && command != "rmdir") return Usage("-r is an option of rmdir");
  if ((o.reverse || o.deleteExtra) && command != "mirror") return Usage("-R and --delete are options of mirror");
  if (o.removeSource && command != "get" && command != "put")
    return Usage("--remove-source is an option of get and put");
  if (o.json && command != "ls" && command != "mirror") return Usage("--json is an option of ls and mirror");

  // The address: the operand that is one (put's last, mirror -R's second).
  const std::string& address =
      command == "put" ? o.words.back() : command == "mirror" && o.reverse ? o.words[1] : o.words[0];
  FtpUrl url;
  if (!ParseUrlWord(address, &url)) return kExitUsage;
  if (command == "put") {
    for (size_t i = 0; i + 1 < o.words.size(); ++i) {
      std::error_code ec;
      if (LooksLikeFtpUrl(o.words[i])) return Usage("put LOCAL... URL: the local files come first");
      // A file that does not exist passes this test; its failure comes from PutFile later.
      if (fs::is_directory(o.words[i], ec))
        return Usage("put sends files; mirror -R sends a directory (" + o.words[i] + ")");
    }
    // More than two words means at least two files, which cannot share one remote name. A single
    // file may go to an address without '/', which then gives its new name.
    if (o.words.size() > 2 && !url.directory)
      return Usage("put with several files needs a directory's address, ending in '/'");
  }
  if (command == "get" && url.BaseName().empty())
    return Usage("get needs a file's address, not a directory's (mirror fetches a directory)");

  std::vector<FtpUrl> removals;
  if (command == "rm" && !ReadRemoveAddresses(o, url, &removals)) return kExitUsage;

  // Declared after the options it refers to and so destroyed before them. It logs off after the
  // command has given its status.
  UrlSession session(o, command);
  if (int r = session.Prepare(); r != kExitOk) return r;
  // A member the module lacks is told before anything is sent or asked.
  static const std::map<std::string, const char*> kNeeds = {
      {"rm", "DeleteFile"},   {"mv", "RenameFile"},  {"mkdir", "MakeDirectory"}, {"rmdir", "RemoveDirectory"},
      {"exists", "FileExists"}, {"size", "FileSize"}, {"time", "FileTime"}, {"mirror", "Synchronize"}};
  // get, put and ls have no entry, so the search finds nothing and they pass unchecked.
  if (auto need = kNeeds.find(command); need != kNeeds.end() && !session.Need(need->second, command))
    return kExitUsage;
  // Checked up front because the deletion comes last: otherwise the lack would show only after the
  // whole download.
  if (o.removeSource && command == "get" && !session.Need("DeleteFile", "get --remove-source")) return kExitUsage;
  if (int r = session.Open(url); r != kExitOk) return r;
  if (command == "get") return Get(session, o, url);
  if (command == "put") return Put(session, o, url);
  if (command == "ls") return List(session, o, url);
  if (command == "rm") return Remove(session, removals);
  if (command == "mv") return Move(session, o, url);
  if (command == "mkdir") return MakeDirectory(session, o, url);
  if (command == "rmdir") return RemoveDirectory(session, o, url);
  if (command == "exists") return Exists(session, url);
  if (command == "size") return Fact(session, url, "FileSize", "size");
  if (command == "time") return Fact(session, url, "FileTime", "time");
  // Whatever matched no name above is taken for mirror, so a new row in kCommands needs its own
  // branch before this line.
  return Mirror(session, o, url);
}

}  // namespace host
