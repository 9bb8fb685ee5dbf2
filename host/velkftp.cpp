// velkftp: registers a server module, runs calls on a VelkFTP.Functions
// object late-bound the way a script host does, and does everyday jobs on
// ftp:// addresses with the same object.
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "host/Commands.h"
#include "host/ObjectCaller.h"
#include "host/StdStreams.h"
#include "platform/module/DynamicLibrary.h"
#include "platform/module/ModuleVersion.h"
#include "platform/objects/ObjectRuntime.h"
#include "platform/objects/Registry.h"
#include "platform/text/Text.h"
#include "contract/Contract.h"

namespace {

using host::kExitFailed;
using host::kExitOk;
using host::kExitUsage;

// Help prints this ahead of OperationsHelp. It restates facts the code holds elsewhere, such as
// the default of 60 seconds, the option spellings and the exit statuses, so a change there has to
// be made here as well. The compiler joins the pieces into one string, so each line needs its own
// \n, and a backslash meant for the reader is doubled.
const char kHelp[] =
    "usage: velkftp get URL [LOCAL]           download a file (LOCAL: a file or a directory)\n"
    "       velkftp put LOCAL... URL          upload files (URL ending in /: into that directory)\n"
    "       velkftp ls [-l] [--json] URL      list a directory\n"
    "       velkftp rm URL...                 delete files\n"
    "       velkftp mv URL NEWPATH            rename or move on the server (NEWPATH a path or a URL)\n"
    "       velkftp mkdir [-p] URL            make a directory (-p: and its parents)\n"
    "       velkftp rmdir [-r] URL            remove a directory (-r: with what it holds)\n"
    "       velkftp exists URL                exit status 0 when the file or directory is there, 1 when not\n"
    "       velkftp size URL                  the file's size in bytes\n"
    "       velkftp time URL                  the file's modification time (UTC)\n"
    "       velkftp mirror [--delete] URL DIR make DIR like the remote directory (new and changed files)\n"
    "       velkftp mirror -R [--delete] DIR URL   the other way: the remote directory like DIR\n"
    "       velkftp run [--keep-going] [--trace] [--timeout SECONDS]\n"
    "                   [--progress | --no-progress] [CALL ...]\n"
    "       velkftp register MODULE | unregister MODULE\n"
    "       velkftp --version [MODULE]\n"
    "       velkftp --help\n"
    "\n"
    "addresses\n"
    "  ftp://[USER@]HOST[:PORT]/PATH, ftps://... for TLS from the first byte (port 990).\n"
    "  HOST is a name, an IPv4 address or an IPv6 address in brackets: ftp://[::1]:2121/.\n"
    "  PATH is relative to the directory the logon starts in; %2F at its start makes it\n"
    "  absolute (ftp://host/%2Fetc/motd is /etc/motd). Other characters are percent-\n"
    "  encoded as usual: a space is %20, a '#' %23; UTF-8 names are written as they are.\n"
    "  A password is never part of an address.\n"
    "\n"
    "credentials, in this order\n"
    "  --password-stdin   the first line of standard input is the password of USER\n"
    "  ~/.netrc           'machine HOST login USER password SECRET' (or 'default ...');\n"
    "                     refused when group or others may read it (chmod 600 ~/.netrc).\n"
    "                     --netrc-file FILE reads another, --no-netrc none\n"
    "  a prompt           on a terminal, without echo, when USER has no password yet\n"
    "  anonymous          when no user is named anywhere\n"
    "  The password never appears on the command line, in the trace or in a message.\n"
    "\n"
    "options of the commands on addresses (anywhere among the operands; -- ends them)\n"
    "  --tls              explicit TLS (AUTH TLS) on an ftp:// address\n"
    "  --pin SHA256       trust only the certificate with this SHA-256 fingerprint (hex)\n"
    "  --active           active data connections (PORT/EPRT); passive is the default\n"
    "  --resume, -c       continue an interrupted transfer where that is proved safe\n"
    "  --verify           compare a checksum (or the size) with the server's after a transfer\n"
    "  --retries N        reconnect and go on up to N times after a failure that may pass\n"
    "  --retry-delay SECONDS   the pause before each retry\n"
    "  --preserve-time    carry the file's modification time along (get, put, mirror)\n"
    "  --remove-source, -E   get, put: once a file is whole at the other end (and\n"
    "                     verified, with --verify), delete it on the server (get) or\n"
    "                     remove the local file (put); a failed transfer removes nothing\n"
    "  -P N               N connections at once for mirror\n"
    "  --timeout SECONDS  the longest any single wait may last; default 60, 0 for no limit\n"
    "  --progress, --no-progress   the progress line on a terminal (default: on, without --trace)\n"
    "  --trace            the protocol exchange on standard error, passwords masked\n"
    "  --json             ls and mirror: JSON on standard output\n"
    "\n"
    "output\n"
    "  Lines end as this system's lines do. ls prints one name a line; ls -l prints type,\n"
    "  size, time (UTC, YYYY-MM-DDThh:mm:ssZ; shorter where the server gave less, no Z\n"
    "  where its zone is unknown) and name: in aligned columns on a terminal, separated\n"
    "  by tabs through a pipe. --json gives an array of {\"name\", \"type\", \"size\",\n"
    "  \"time\"} (a byte that is no UTF-8 as \\udcXX). Messages go to standard error, each\n"
    "  naming the command and the address.\n"
    "\n"
    "exit status (the failure's class, as the component's LastErrorCode gives it)\n"
    "  0   success\n"
    "  1   other failure (exists: the file is not there)\n"
    "  2   the command line or call can never work as written (usage, an argument\n"
    "      refused, a member the registered module lacks)\n"
    "  3   local file: cannot be read, written or created (also a refused ~/.netrc)\n"
    "  4   host name not found\n"
    "  5   connection refused or unreachable\n"
    "  6   connection lost, or no session open\n"
    "  7   time limit: a wait outlasted --timeout\n"
    "  8   TLS or certificate: handshake failed, certificate refused, pin mismatch\n"
    "  9   logon refused: fix the credentials\n"
    "  10  the server refused, permanently (5xx: no such file, no permission)\n"
    "  11  the server refused for now (4xx, 421): retry later\n"
    "  12  verification failed: the checksum or size differs after a transfer\n"
    "  14  protocol error: the server's reply made no sense\n"
    "  130 interrupted (Ctrl-C)\n"
    "\n"
    "run\n"
    "  Create one \"VelkFTP.Functions\" object and make the calls on it in order,\n"
    "  late-bound. Each CALL argument is one call; without any, one call is read\n"
    "  from each line of standard input (blank lines and ' comments are skipped).\n"
    "\n"
    "  A call is written like a script's call statement: the operation's name, then\n"
    "  comma-separated arguments, optionally in parentheses:\n"
    "    \"text\"        a string (\"\" inside for one double quote; ' starts a comment)\n"
    "    42, -1        a decimal integer\n"
    "    True, False   a boolean\n"
    "    (nothing)     a skipped argument, which gets its declared default\n"
    "    name:=value   a named argument, after the positional ones\n"
    "  A bare ReturnMessage reads the reply text of the last operation; a property\n"
    "  is set as a script sets it: Timeout = 30, LogFile = \"/tmp/session.log\".\n"
    "\n"
    "  Each call that has a result prints it on its own line as soon as it returns:\n"
    "  integers in decimal, texts as they are (a listing line by line, in this\n"
    "  system's line ends); Close and assignments print nothing. On a terminal,\n"
    "  control characters in texts are shown as \\xHH; a file or pipe gets the bytes\n"
    "  unchanged. Calls holding a password are best given on standard input: a\n"
    "  command line is visible to every local user.\n"
    "\n"
    "  --keep-going     go on after an operation that failed\n"
    "  --trace          the protocol exchange on standard error, passwords masked\n"
    "  --timeout SECS   Timeout = SECS before the first call: every wait is bounded\n"
    "  --progress       a progress line on standard error during transfers (file,\n"
    "                   bytes, percent, rate, time left), even with --trace; never\n"
    "                   when standard error is no terminal. The default: on a\n"
    "                   terminal, unless --trace writes there\n"
    "  --no-progress    no progress line\n"
    "\n"
    "  The exit status is 0 when every call dispatched and every integer result was\n"
    "  1; the class of the first failure (the table above) when an operation\n"
    "  returned 0 or an empty text with a reason (why it failed, LastError, goes to\n"
    "  standard error and no further call runs, unless --keep-going is given); 2 for\n"
    "  a call that cannot be dispatched (unknown name, wrong argument count, type\n"
    "  mismatch), a refused property value, or a module or object that cannot be\n"
    "  loaded or created. Ctrl-C during a transfer cancels it (CancelTransfer): the\n"
    "  local file stays as it was, the reason is shown, no further call runs and the\n"
    "  exit status is 130. A second Ctrl-C ends velkftp at once.\n"
    "\n"
    "register, unregister\n"
    "  Load the server module (e.g. build/VelkFTP.so) and call its DllRegisterServer\n"
    "  or DllUnregisterServer. The registry is a per-user text file under\n"
    "  ${XDG_DATA_HOME:-$HOME/.local/share}/velkftp/.\n"
    "\n"
    "--version\n"
    "  The component's version, read from the module file: MODULE, or the one\n"
    "  registered for VelkFTP.Functions.\n"
    "\n"
    "examples\n"
    "  velkftp register build/VelkFTP.so\n"
    "  velkftp put report.csv ftp://alice@ftp.example.org/incoming/\n"
    "  velkftp get --resume --verify ftps://alice@ftp.example.org/pub/big.iso\n"
    "  velkftp ls -l --tls --pin 5E:..:9A ftp://alice@ftp.example.org/outgoing/\n"
    "  velkftp run 'Connect \"127.0.0.1\", 2121, \"user\", \"secret\"' \\\n"
    "              'GetCurrentDirectory' 'GetFile \"readme.txt\", \"/tmp/readme.txt\", 1' \\\n"
    "              'ExecuteCommand \"NOOP\"' 'Close'\n"
    "  printf '%s\\n' 'Connect \"127.0.0.1\", port:=2121' 'ReturnMessage' 'Close' | velkftp run\n";

// The operations and properties a call may name, with their parameters,
// from the contract this velkftp was built with.
std::string OperationsHelp() {
  // Taken from the description built into the program and not from a registered module, so --help
  // works before anything is registered. The first coclass is taken as the one that calls run
  // against.
  const platform::LibraryDescription& library = contract::VelkFtpTypeLibrary();
  std::vector<const platform::InterfaceDescription*> chain;
  // Walks from the most derived interface to its base and inserts each at the front, so the base's
  // members are printed first. For C derived from B derived from A the chain grows as C, then B C,
  // then A B C.
  for (const platform::InterfaceDescription* i = library.coclasses[0].defaultInterface; i != nullptr; i = i->base)
    chain.insert(chain.begin(), i);
  std::string out = "\noperations and properties of VelkFTP.Functions (for run)\n";
  for (const platform::InterfaceDescription* i : chain) {
    for (const platform::MemberDescription& m : i->members) {
      // A property's line is printed for its get entry, which also looks for the matching put;
      // printing puts too would list it twice. A property with only a put gets no line.
      if (m.kind == platform::MemberKind::PropertyPut) continue;
      // Wrapped at 80 columns, continuation lines indented under the name.
      std::string line = "  " + std::string(m.name);
      auto add = [&](const std::string& piece) {
        // line can already hold several printed lines, so the width is counted from the last line
        // break, or from the start when there is none.
        const size_t lineStart = line.rfind('\n') == std::string::npos ? 0 : line.rfind('\n') + 1;
        // 79 columns are the most: 74 used plus a piece of 5 still fits, 75 plus 5 starts a new
        // line. Pieces begin with a blank, so the five blanks here put a continued parameter at
        // column 6, level with the help text below.
        if (line.size() - lineStart + piece.size() > 79) line += "\n     ";
        line += piece;
      };
      if (m.kind == platform::MemberKind::PropertyGet) {
        bool settable = false;
        // The get and the put of one property share a dispid, and that is how they are paired.
        // Only members of the same interface are searched, so a put declared in a derived one
        // would not count.
        for (const platform::MemberDescription& p : i->members)
          settable = settable || (p.kind == platform::MemberKind::PropertyPut && p.dispid == m.dispid);
        line += settable ? " = value" : " (read-only)";
      } else {
        for (size_t k = 0; k < m.params.size(); ++k) {
          const platform::ParamDescription& p = m.params[k];
          std::string param = p.name;
          // Brackets mark what may be left out. An optional p with the number 5 as default becomes
          // "[p", then "[p=5", then "[p=5]"; a text default is put in quotes, and a default of
          // another type is not shown.
          if (p.optional) {
            param = "[" + param;
            if (p.defaultType == VT_I4) param += "=" + std::to_string(p.defaultNumber);
            if (p.defaultType == VT_BSTR) param += "=\"" + std::string(p.defaultText) + "\"";
            param += "]";
          }
          // The comma is part of the piece, so a wrapped line cannot begin with one.
          add(std::string(k == 0 ? " " : " ") + param + (k + 1 < m.params.size() ? "," : ""));
        }
      }
      const std::string help = m.helpString;
      // The generic sentence would be repeated under many names without telling anything. The
      // comparison is exact: if the contract's wording changes, this text must change with it, or
      // the sentence will be printed.
      if (!help.empty() && help != "Performs an FTP client operation") line += "\n      " + help;
      out += line + "\n";
    }
  }
  return out;
}

// Gives the same message as the Usage in UrlCommands.cpp, which is local to that source and cannot
// be called from here. It returns the status so that callers can write "return Usage(...)".
int Usage(const std::string& message) {
  host::err << "velkftp: " << message << "\nTry 'velkftp --help'.\n";
  return kExitUsage;
}

// Help that was asked for goes to standard output with status 0, whereas Usage writes to standard
// error and gives kExitUsage.
int Help() {
  host::out << kHelp << OperationsHelp();
  return kExitOk;
}

// Loads the module into this process and calls one of its two entry points, which does the actual
// registering. A file that cannot be loaded or lacks the entry point gives kExitUsage; an entry
// point that ran and reported an error gives kExitFailed.
int RegisterModule(const std::string& path, bool registering) {
  const char* entry = registering ? "DllRegisterServer" : "DllUnregisterServer";
  // Declared before the module, so it is in effect during the call and is destroyed after the
  // module, locals being destroyed in reverse order.
  host::ComScope com;
  platform::DynamicLibrary module;
  if (!module.Load(path)) {
    host::err << "velkftp: cannot load " << path << ": " << module.Error() << "\n";
    return kExitUsage;
  }
  using Entry = HRESULT(STDAPICALLTYPE*)();
  // The symbol is only an address, so the compiler cannot check this cast. The type must agree
  // with what the module exports: no parameters, an HRESULT result and the STDAPICALLTYPE
  // convention.
  auto fn = reinterpret_cast<Entry>(module.Symbol(entry));
  // The file was a loadable library, but not one of the expected kind, so this gets a message of
  // its own.
  if (!fn) {
    host::err << "velkftp: " << module.Path() << " is not a server module: it exports no " << entry << "\n";
    return kExitUsage;
  }
  const HRESULT hr = fn();
  // FAILED looks at the sign of the code, so a positive one such as S_FALSE still counts as
  // success.
  if (FAILED(hr)) {
    host::err << "velkftp: " << entry << " in " << module.Path() << " failed: " << host::DescribeHresult(hr)
              << host::RegistryDetail() << "\n";
    return kExitFailed;
  }
  // Unregistration reports success whatever happened; a registry that
  // cannot be read cannot have been changed. (What another process
  // registers meanwhile is no failure of this one.)
  if (!registering) {
    // Asked after the entry point has run; an empty detail is taken to mean that the registry
    // could be read.
    const std::string detail = host::RegistryDetail();
    if (!detail.empty()) {
      host::err << "velkftp: nothing was unregistered: the registry cannot be read" << detail << "\n";
      return kExitFailed;
    }
  }
  host::out << (registering ? "registered " : "unregistered ") << module.Path() << " (registry "
            << registry::RegistryLocation() << ")\n";
  return kExitOk;
}

// The version the module file carries: the given one, or the one registered
// for VelkFTP.Functions.
int PrintVersion(const std::vector<std::string>& modules) {
  // With no MODULE the path takes two steps: the ProgID gives the CLSID, and the unnamed value of
  // its InprocServer32 key gives the file. Main ensures that there is at most one element in
  // modules.
  std::string path;
  if (!modules.empty()) {
    path = modules[0];
  } else {
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(u"VelkFTP.Functions", &clsid);
    // Runs only if the first step worked, so hr keeps the code of the step that failed and the
    // message describes that one.
    if (SUCCEEDED(hr)) hr = registry::GetValue("CLSID\\" + platform::GuidToString(clsid) + "\\InprocServer32", "", &path);
    // The path is tested as well, because the value can exist and be empty.
    if (FAILED(hr) || path.empty()) {
      host::err << "velkftp: VelkFTP.Functions is not registered (" << host::DescribeHresult(hr)
                << host::RegistryDetail() << "); name the module: velkftp --version PATH/VelkFTP.so\n";
      return kExitUsage;
    }
  }
  std::string version;
  // This is the version of the module file, which may differ from the contract that OperationsHelp
  // prints from.
  if (!platform::ReadModuleVersion(path, &version)) {
    host::err << "velkftp: " << path << " carries no version (not a VelkFTP module, or not readable)\n";
    return kExitUsage;
  }
  host::out << "VelkFTP " << version << " (" << path << ")\n";
  return kExitOk;
}

// Reads options only up to the first CALL, unlike ParseOptions, which finds them anywhere. In "run
// --trace Close --progress" the loop takes --trace and stops at Close, so Close and --progress are
// both passed on as calls. It starts at 1 because args[0] is the word run.
int Run(const std::vector<std::string>& args) {
  host::RunOptions options;
  size_t i = 1;
  for (; i < args.size(); ++i) {
    if (args[i] == "--keep-going") {
      options.keepGoing = true;
    } else if (args[i] == "--trace") {
      options.trace = true;
    } else if (args[i] == "--progress") {
      options.progress = host::RunOptions::Progress::On;
    } else if (args[i] == "--no-progress") {
      options.progress = host::RunOptions::Progress::Off;
    } else if (args[i] == "--timeout") {
      if (i + 1 >= args.size()) return Usage("--timeout needs a number of seconds");
      const std::string& text = args[++i];
      char* end = nullptr;
      // strtol sets errno on an error but does not clear it on success, so an old value would make
      // a good number look bad.
      errno = 0;
      const long seconds = std::strtol(text.c_str(), &end, 10);
      // Each test catches a different case: an empty text leaves end at its terminator and would
      // otherwise pass as 0; "30s" leaves end at the s; a number too big for long sets errno; the
      // upper limit makes the cast to int fit. Unlike WholeNumber, strtol accepts leading blanks
      // and a plus sign.
      if (text.empty() || *end != '\0' || errno != 0 || seconds < 0 || seconds > 2147483647L)
        return Usage("--timeout needs a whole number of seconds from 0 up, not '" + text + "'");
      options.timeout = static_cast<int>(seconds);
    } else if (args[i] == "--help") {
      return Help();
    } else if (args[i] == "--") {
      // Steps over the "--" itself, which would otherwise be handed on as the first call.
      ++i;
      break;
    } else if (args[i].size() > 1 && args[i].compare(0, 2, "--") == 0) {
      // Only two dashes mark an option here. An argument such as "-x" goes to the branch below and
      // is passed on as a call.
      return Usage("unknown option " + args[i]);
    } else {
      break;
    }
  }
  // With nothing left after the options the list is empty, the case in which run reads its calls
  // from standard input.
  return host::RunCalls(std::vector<std::string>(args.begin() + static_cast<long>(i), args.end()), options);
}

// Picks the action by the first argument. The names handled here are tested before the address
// commands, so an entry in kCommands called run or register would not be reached.
int Main(int argc, char** argv) {
  // Drops the program's own name, so args[0] is the command, and the sizes tested below count the
  // command as one.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("no command given");
  const std::string& command = args[0];
  if (command == "--help" || command == "-h" || command == "help") return Help();
  if (command == "--version") {
    if (args.size() > 2) return Usage("--version takes at most one MODULE");
    return PrintVersion(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (command == "register" || command == "unregister") {
    if (args.size() != 2) return Usage(command + " needs exactly one MODULE");
    // The count is tested first, which still lets "register --help" through because --help is then
    // the one argument.
    if (args[1] == "--help") return Help();
    return RegisterModule(args[1], command == "register");
  }
  if (command == "run") return Run(args);
  if (host::IsUrlCommand(command)) {
    // Searched for before the options are parsed, since ParseOptions does not know --help and
    // would call it unknown. It is found anywhere, even after "--" or where an option expects its
    // value.
    for (const std::string& a : args)
      if (a == "--help") return Help();
    // The command word is passed separately, so the list holds only options and operands.
    return host::RunUrlCommand(command, std::vector<std::string>(args.begin() + 1, args.end()));
  }
  return Usage("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
  // Turns running out of memory into a message and a status; uncaught, it would end the program
  // through std::terminate. Exceptions of other types are not handled here.
  try {
    return Main(argc, argv);
  } catch (const std::bad_alloc&) {
    host::err << "velkftp: out of memory\n";
    return kExitUsage;
  }
}
