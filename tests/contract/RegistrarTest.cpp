/*
 * Runs registration scripts through Registrar against a private, initially empty registry and
 * compares a full dump of the result with the expected lines. The fixture loads the module's real
 * script and builds the expected dump from the class and library identifiers, while the later
 * tests feed in small scripts of their own. Comparing whole dumps, not single values, also catches
 * keys that should not be there. RunScript leaves the registrar's error text in m_error, so it
 * must run before a failed check can print it.
 */
#include "server/Registrar.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "VelkFTP.h"
#include "tests/contract/PrivateRegistry.h"
#include "tests/contract/RegistryDump.h"

namespace {

using Lines = std::vector<std::string>;

// A file that cannot be opened yields an empty string rather than an error, which is why the first
// test asserts that the script is not empty.
std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(VELKFTP_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Inside a quoted script text two single quotes stand for one, so a replacement value has to be
// doubled before it is handed over: it's becomes it''s and is stored as it's again.
std::string Doubled(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

class RegistrarTest : public PrivateRegistry {
 protected:
  // A module path with a space and a single quote, as registration passes it.
  const std::string m_module = "/opt/velk ftp/it's/VelkFTP.so";

  // A new Registrar is used for each run, so neither replacements nor error text carry over from
  // an earlier one.
  HRESULT RunScript(bool registering) {
    Registrar r;
    r.AddReplacement("Module", Doubled(m_module));
    HRESULT hr = registering ? r.Register(m_script) : r.Unregister(m_script);
    m_error = r.LastError();
    return hr;
  }

  // A line is either a key path alone or path|name=value, with @ as the name of the default value.
  // The module path appears with its single quote undoubled, as it must be stored.
  Lines Expected() const {
    const std::string clsid = RegistryForm(CLSID_Functions);
    const std::string key = "CLSID\\" + clsid;
    Lines lines = {
        "VelkFTP.Functions.1",
        "VelkFTP.Functions.1|@=Functions Class",
        "VelkFTP.Functions.1\\CLSID",
        "VelkFTP.Functions.1\\CLSID|@=" + clsid,
        "VelkFTP.Functions",
        "VelkFTP.Functions|@=Functions Class",
        "VelkFTP.Functions\\CLSID",
        "VelkFTP.Functions\\CLSID|@=" + clsid,
        "VelkFTP.Functions\\CurVer",
        "VelkFTP.Functions\\CurVer|@=VelkFTP.Functions.1",
        "CLSID",
        key,
        key + "|@=Functions Class",
        key + "\\ProgID",
        key + "\\ProgID|@=VelkFTP.Functions.1",
        key + "\\VersionIndependentProgID",
        key + "\\VersionIndependentProgID|@=VelkFTP.Functions",
        key + "\\Programmable",
        key + "\\InprocServer32",
        key + "\\InprocServer32|@=" + m_module,
        key + "\\InprocServer32|ThreadingModel=Free",
        key + "\\TypeLib",
        key + "\\TypeLib|@=" + RegistryForm(LIBID_VELKFTPLib),
    };
    // The comparison depends on order. In byte order a backslash sorts before |, so a key's
    // subkeys come ahead of its values.
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  const std::string m_script = ReadSource("contract/VelkFTP.rgs");
  std::string m_error;
};

TEST_F(RegistrarTest, TheModuleScriptWritesExactlyItsKeys) {
  ASSERT_FALSE(m_script.empty());
  ASSERT_EQ(RunScript(true), S_OK) << m_error;
  EXPECT_EQ(DumpRegistry(), Expected());

  // A second registration over stale entries leaves one clean set: the class
  // key is force-removed before it is written again.
  const std::string key = "CLSID\\" + RegistryForm(CLSID_Functions);
  // One stray subkey and one stray value inside a key the script writes itself: merely overwriting
  // the script's own entries would leave both behind.
  ASSERT_EQ(registry::SetValue(key + "\\Stale", "", "left over"), S_OK);
  ASSERT_EQ(registry::SetValue(key + "\\InprocServer32", "Old", "x"), S_OK);
  ASSERT_EQ(RunScript(true), S_OK) << m_error;
  EXPECT_EQ(DumpRegistry(), Expected());
}

TEST_F(RegistrarTest, UnregisteringLeavesTheSharedKeyAndOtherClasses) {
  // Another class puts its own entry below CLSID, so removing that key as a whole would show up as
  // a difference from the dump taken here.
  ASSERT_EQ(registry::SetValue("CLSID\\{OTHER}\\InprocServer32", "", "/other.so"), S_OK);
  ASSERT_EQ(registry::SetValue("Other.Class\\CLSID", "", "{OTHER}"), S_OK);
  const Lines before = DumpRegistry();

  ASSERT_EQ(RunScript(true), S_OK) << m_error;
  ASSERT_EQ(RunScript(false), S_OK) << m_error;
  EXPECT_EQ(DumpRegistry(), before);

  // Unregistering what was never registered succeeds and changes nothing.
  ASSERT_EQ(RunScript(false), S_OK) << m_error;
  EXPECT_EQ(DumpRegistry(), before);
}

TEST_F(RegistrarTest, UnregisteringBelowNoRemoveKeepsTheProgramIdentifiers) {
  // What the class registered in the other registry view still uses.
  ASSERT_EQ(RunScript(true), S_OK) << m_error;
  Registrar r;
  r.AddReplacement("Module", Doubled(m_module));
  ASSERT_EQ(r.UnregisterBelowNoRemove(m_script), S_OK) << r.LastError();
  Lines kept;
  // Of the 23 expected lines this keeps the ten that start with "VelkFTP." and the bare CLSID key;
  // the twelve lines of the class key below it must be gone. Filtering preserves the sorted order.
  for (const std::string& line : Expected()) {
    if (line.rfind("VelkFTP.", 0) == 0 || line == "CLSID") kept.push_back(line);
  }
  EXPECT_EQ(DumpRegistry(), kept);
  // The last build to go removes them.
  ASSERT_EQ(RunScript(false), S_OK) << m_error;
  // CLSID stays even though it is now empty, because unregistering does not delete a NoRemove key.
  EXPECT_EQ(DumpRegistry(), Lines{"CLSID"});
}

TEST_F(RegistrarTest, UnregisteringIntoAnEmptyRegistryCreatesNothing) {
  // Walking the script must not create the shared CLSID key on the way, so the dump has to be
  // entirely empty.
  ASSERT_EQ(RunScript(false), S_OK) << m_error;
  EXPECT_EQ(DumpRegistry(), Lines{});
}

TEST_F(RegistrarTest, QuotingReplacementsAndHandling) {
  // In the quoted texts '' gives one quote and %% one percent sign, so the first value becomes
  // "it's 100% me". In '''' the outer pair delimits and the inner pair yields a single quote.
  const std::string script =
      "HKCR {\n"
      "  'Name With Spaces' = s 'it''s 100%% %Who%' {\n"
      "    val 'Odd Value' = s ''''\n"
      "  }\n"
      "  NoRemove Shared {\n"
      "    val Mine = s 'x'\n"
      "    ForceRemove Fresh { Leaf }\n"
      "  }\n"
      "}\n";
  // Theirs sits directly in the NoRemove key and must survive, while Old sits below the
  // ForceRemove key and must vanish when Fresh is recreated.
  ASSERT_EQ(registry::SetValue("Shared", "Theirs", "keep"), S_OK);
  ASSERT_EQ(registry::SetValue("Shared\\Fresh\\Old", "", "gone"), S_OK);
  Registrar r;
  r.AddReplacement("WHO", "first");
  r.AddReplacement("who", "me");  // names ignore case; the later one wins
  ASSERT_EQ(r.Register(script), S_OK) << r.LastError();
  EXPECT_EQ(DumpRegistry(), (Lines{
                                "Name With Spaces",
                                "Name With Spaces|@=it's 100% me",
                                "Name With Spaces|Odd Value='",
                                "Shared",
                                "Shared\\Fresh",
                                "Shared\\Fresh\\Leaf",
                                "Shared|Mine=x",
                                "Shared|Theirs=keep",
                            }));
  ASSERT_EQ(r.Unregister(script), S_OK) << r.LastError();
  // Unregistering takes back the script's own value Mine and the key Fresh, but leaves the shared
  // key with the foreign value.
  EXPECT_EQ(DumpRegistry(), (Lines{"Shared", "Shared|Theirs=keep"}));
}

TEST_F(RegistrarTest, MalformedScriptsFailClearlyAndChangeNothing) {
  struct Case {
    const char* script;
    const char* message;  // part of the error text
  };
  const Case kCases[] = {
      {"", "empty"},
      {"HKCR { A = s 'x'", "line 1: missing '}'"},
      {"HKLM { A }", "expected HKCR"},
      {"HKCR\n{\n A = s 'x\n}", "line 3: unterminated quoted text"},
      {"HKCR { A = 'x' }", "expected a value type"},
      {"HKCR { A = d '1' }", "'d' is not supported"},
      {"HKCR { A = s }", "expected a quoted text after 's'"},
      {"HKCR { A = s x }", "expected a quoted text"},
      {"HKCR { val V }", "expected '=' after val V"},
      {"HKCR { val V = s 'x' { K } }", "cannot have subkeys"},
      {"HKCR { NoRemove ForceRemove K }", "both NoRemove and ForceRemove"},
      {"HKCR { ForceRemove val V = s 'x' }", "apply to keys"},
      {"HKCR { A } }", "expected HKCR"},
      {"HKCR { A\\B }", "backslash"},
      {"HKCR { '' }", "empty key name"},
      {"HKCR { it's }", "quote inside the word"},
      {"HKCR { 'a'b }", "text right after the quoted"},
      {"HKCR { A = s '%Missing%' }", "no replacement for %Missing%"},
      {"HKCR { A = s '%MODULE }", "'%' without a closing '%'"},
      {"HKCR { Delete A }", "Delete is not supported"},
      {"HKCR { { } }", "expected a name"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.script);
    Registrar r;
    EXPECT_EQ(r.Register(c.script), Registrar::kScriptError);
    EXPECT_NE(r.LastError().find(c.message), std::string::npos) << r.LastError();
    // Unregister must reject the same text with the same code, so a broken script cannot remove
    // anything either.
    EXPECT_EQ(r.Unregister(c.script), Registrar::kScriptError);
  }
  std::string deep = "HKCR";
  // None of the 200 braces is closed, so the depth limit has to be reported before the missing '}'
  // would be.
  for (int i = 0; i < 200; ++i) deep += " { K";
  Registrar r;
  EXPECT_EQ(r.Register(deep), Registrar::kScriptError);
  EXPECT_NE(r.LastError().find("nested too deeply"), std::string::npos) << r.LastError();
  // The directory starts out empty and is shared by all the cases above, so this one check shows
  // that none of them wrote the registry file.
  EXPECT_FALSE(std::filesystem::exists(RegistryFile()));
}

TEST_F(RegistrarTest, ADamagedRegistryIsReportedAndKept) {
  WriteRegistryFile("garbage\n");
  EXPECT_EQ(RunScript(true), REGDB_E_READREGDB);
  EXPECT_NE(m_error.find("damaged"), std::string::npos) << m_error;
  // The content must be unchanged byte for byte: a registry that cannot be read is not replaced by
  // a new one.
  EXPECT_EQ(ReadRegistryFile(), "garbage\n");
}

}  // namespace
