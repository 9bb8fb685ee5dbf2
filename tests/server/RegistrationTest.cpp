// What DllRegisterServer and DllUnregisterServer leave in the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "platform/objects/Registry.h"
#include "tests/contract/RegistryDump.h"
#include "tests/server/ModuleFixture.h"

namespace {

// Compares the registry with exact expected contents after registering and unregistering. A test
// plants what it needs, calls the module's entry points and reads the registry back as sorted
// lines: a key alone, or a key, a bar and one of its values. ExpectedRegistration builds the full
// set for a given module path, while MentionsTheComponent only asks whether a trace is left.
// Copies of the module loaded from other paths show which entries depend on the path.
// PrivateRegistry, the fixture's base, supplies the registry.
class RegistrationTest : public servertest::ModuleFixture {
 protected:
  // The module copied into m_dir/DIR_NAME, to be loaded from there.
  std::string CopyOfModule(const char* dirName) const {
    const std::filesystem::path dir = std::filesystem::path(m_dir) / dirName;
    std::filesystem::create_directories(dir);
    const std::string copy = (dir / "VelkFTP.so").string();
    // The copy fails with an exception when the target exists, so a test must use a directory name
    // once only.
    std::filesystem::copy_file(servertest::ModuleFile(), copy);
    return copy;
  }

  // A copy of the module loaded from its own path, and its registration
  // entry points.
  struct LoadedCopy {
    platform::DynamicLibrary module;
    // Both point into the module above and are valid only while it stays loaded.
    LPFNCANUNLOADNOW registers = nullptr, unregisters = nullptr;
  };
  // Fills an argument and returns nothing because the ASSERT macros need a void function. A failed
  // one leaves just this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  static void Load(const std::string& path, LoadedCopy& copy) {
    ASSERT_TRUE(copy.module.Load(path)) << copy.module.Error();
    copy.registers = reinterpret_cast<LPFNCANUNLOADNOW>(copy.module.Symbol("DllRegisterServer"));
    copy.unregisters = reinterpret_cast<LPFNCANUNLOADNOW>(copy.module.Symbol("DllUnregisterServer"));
  }

  // Every line a registration writes, sorted as DumpRegistry sorts.
  static std::vector<std::string> ExpectedRegistration(const std::string& module) {
    const std::string cls = "CLSID\\" + RegistryForm(CLSID_Functions);
    const std::string lib = RegistryForm(LIBID_VELKFTPLib);
    const std::string typelib = "TypeLib\\" + lib;
    const std::string dualMarshaler = "{00020424-0000-0000-C000-000000000046}";
    // A key stands alone on a line, "@" names its default value, and other values go by their own
    // names. HELPDIR is the module's directory with its slash: for /a/b/VelkFTP.so it is /a/b/.
    std::vector<std::string> lines = {
        "CLSID",
        cls,
        cls + "|@=Functions Class",
        cls + "\\ProgID",
        cls + "\\ProgID|@=VelkFTP.Functions.1",
        cls + "\\VersionIndependentProgID",
        cls + "\\VersionIndependentProgID|@=VelkFTP.Functions",
        cls + "\\Programmable",
        cls + "\\InprocServer32",
        cls + "\\InprocServer32|@=" + module,
        cls + "\\InprocServer32|ThreadingModel=Free",
        cls + "\\TypeLib",
        cls + "\\TypeLib|@=" + lib,
        "VelkFTP.Functions.1",
        "VelkFTP.Functions.1|@=Functions Class",
        "VelkFTP.Functions.1\\CLSID",
        "VelkFTP.Functions.1\\CLSID|@=" + RegistryForm(CLSID_Functions),
        "VelkFTP.Functions",
        "VelkFTP.Functions|@=Functions Class",
        "VelkFTP.Functions\\CLSID",
        "VelkFTP.Functions\\CLSID|@=" + RegistryForm(CLSID_Functions),
        "VelkFTP.Functions\\CurVer",
        "VelkFTP.Functions\\CurVer|@=VelkFTP.Functions.1",
        "TypeLib",
        typelib,
        typelib + "\\1.2",
        typelib + "\\1.2|@=VelkFTP 1.2 Type Library",
        typelib + "\\1.2\\FLAGS",
        typelib + "\\1.2\\FLAGS|@=0",
        typelib + "\\1.2\\0",
        typelib + "\\1.2\\0\\win32",
        typelib + "\\1.2\\0\\win32|@=" + module,
        typelib + "\\1.2\\HELPDIR",
        typelib + "\\1.2\\HELPDIR|@=" + module.substr(0, module.rfind('/') + 1),
        "Interface",
    };
    // The dual interfaces go to the automation marshaler, the event
    // dispinterface to IDispatch's own; all described by 1.2.
    const std::string dispatchMarshaler = "{00020420-0000-0000-C000-000000000046}";
    // Each interface adds nine lines, 36 for the four. They differ in identifier, name and
    // marshaler; the library and its version are the same.
    for (const auto& [iid, name, marshaler] :
         {std::tuple{&IID_IFunctions, "IFunctions", dualMarshaler}, std::tuple{&IID_IFunctions2, "IFunctions2", dualMarshaler},
          std::tuple{&IID_IFunctions3, "IFunctions3", dualMarshaler},
          std::tuple{&DIID__IFunctionsEvents, "_IFunctionsEvents", dispatchMarshaler}}) {
      const std::string itf = "Interface\\" + RegistryForm(*iid);
      for (const std::string& line :
           {itf, itf + "|@=" + name, itf + "\\ProxyStubClsid", itf + "\\ProxyStubClsid|@=" + marshaler,
            itf + "\\ProxyStubClsid32", itf + "\\ProxyStubClsid32|@=" + marshaler, itf + "\\TypeLib",
            itf + "\\TypeLib|@=" + lib, itf + "\\TypeLib|Version=1.2"})
        lines.push_back(line);
    }
    // The lines above are grouped by subject, so they must be sorted before they can equal a dump.
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Looks for text anywhere in a line, so a module path or a value counts as well as a key. The
  // bare shared keys CLSID, TypeLib and Interface do not count, as they may stay after
  // unregistering.
  static bool MentionsTheComponent(const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
      if (line.find("VelkFTP") != std::string::npos || line.find(RegistryForm(CLSID_Functions)) != std::string::npos ||
          line.find(RegistryForm(LIBID_VELKFTPLib)) != std::string::npos ||
          line.find(RegistryForm(IID_IFunctions)) != std::string::npos ||
          line.find(RegistryForm(IID_IFunctions2)) != std::string::npos ||
          line.find(RegistryForm(IID_IFunctions3)) != std::string::npos ||
          line.find(RegistryForm(DIID__IFunctionsEvents)) != std::string::npos)
        return true;
    return false;
  }

  // The absolute path with links resolved, which is the form the registered entries are compared
  // with.
  static std::string ModulePath() { return std::filesystem::canonical(servertest::ModuleFile()).string(); }
};

TEST_F(RegistrationTest, RegisteringTwiceLeavesOneSetOfKeys) {
  ASSERT_EQ(Register(), S_OK);
  // The whole dump is compared, so an extra line fails the test just as an absent one does.
  EXPECT_EQ(DumpRegistry(), ExpectedRegistration(ModulePath()));

  // The class key is removed before it is written again: a stray subkey
  // does not survive, and nothing is doubled.
  const std::string stray = "CLSID\\" + RegistryForm(CLSID_Functions) + "\\Stray";
  // Planted inside the class key itself, where writing the usual values again would not remove it.
  ASSERT_EQ(registry::SetValue(stray, "", "left over"), S_OK);
  ASSERT_EQ(Register(), S_OK);
  EXPECT_EQ(DumpRegistry(), ExpectedRegistration(ModulePath()));
}

TEST_F(RegistrationTest, UnregisteringLeavesTheSharedKeysAndOtherClasses) {
  const std::string otherClass = "CLSID\\{00000000-1111-2222-3333-444444444444}";
  // A foreign class under the shared CLSID key: removing more than the module's own subkey would
  // take it away.
  ASSERT_EQ(registry::SetValue(otherClass + "\\InprocServer32", "", "/elsewhere/other.so"), S_OK);
  ASSERT_EQ(Register(), S_OK);
  ASSERT_EQ(Unregister(), S_OK);
  // Interface and TypeLib stay although nothing is left below them, and CLSID stays with the other
  // class.
  const std::vector<std::string> expected = {"CLSID", otherClass, otherClass + "\\InprocServer32",
                                             otherClass + "\\InprocServer32|@=/elsewhere/other.so", "Interface",
                                             "TypeLib"};
  EXPECT_EQ(DumpRegistry(), expected);

  IUnknown* object = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_Functions, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            REGDB_E_CLASSNOTREG);
  CLSID clsid{};
  // The program identifiers lie outside the class key, so their removal is checked separately.
  EXPECT_EQ(CLSIDFromProgID(u"VelkFTP.Functions", &clsid), CO_E_CLASSSTRING);
}

TEST_F(RegistrationTest, UnregisteringLeavesTheOtherBuildsTypeLibraryEntry) {
  // The other word size's build registered the same library under its own
  // target system: only this build's entry goes, the library and its
  // interfaces' keys stay for the other.
  ASSERT_EQ(Register(), S_OK);
  const std::string typelib = "TypeLib\\" + RegistryForm(LIBID_VELKFTPLib) + "\\1.2\\0";
  // Stands beside win32 under the same version and language, so the library is still in use when
  // this build's entry goes.
  ASSERT_EQ(registry::SetValue(typelib + "\\win64", "", "C:\\other\\VelkFTP.DLL"), S_OK);
  ASSERT_EQ(Unregister(), S_OK);
  const std::vector<std::string> left = DumpRegistry();
  std::vector<std::string> expected;
  for (const std::string& line : ExpectedRegistration(ModulePath())) {
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    const bool libraryOrInterface = line.rfind("TypeLib", 0) == 0 || line.rfind("Interface", 0) == 0;
    // What stays is the library and interface lines without win32, and the bare CLSID key. For
    // example, the line ending in \1.2\0 is kept, the one ending in \1.2\0\win32 is dropped, and
    // so are the class and program identifier lines.
    if ((libraryOrInterface && line.find("\\win32") == std::string::npos) || line == "CLSID") expected.push_back(line);
  }
  expected.push_back(typelib + "\\win64");
  expected.push_back(typelib + "\\win64|@=C:\\other\\VelkFTP.DLL");
  // The two win64 lines were added at the end and have to be sorted into place before the
  // comparison.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

TEST_F(RegistrationTest, AnEarlierVersionsEntryGoesOnlyWhenItNamesThisModule) {
  // What an earlier release (library version 1.0) left.
  const std::string v10 = "TypeLib\\" + RegistryForm(LIBID_VELKFTPLib) + "\\1.0";
  // Writes a whole 1.0 entry. The file name under win32 is the part that varies, and it decides
  // whether the module treats the entry as its own.
  auto plant = [&](const std::string& file) {
    ASSERT_EQ(registry::SetValue(v10, "", "VelkFTP 1.0 Type Library"), S_OK);
    ASSERT_EQ(registry::SetValue(v10 + "\\FLAGS", "", "0"), S_OK);
    ASSERT_EQ(registry::SetValue(v10 + "\\0\\win32", "", file), S_OK);
    ASSERT_EQ(registry::SetValue(v10 + "\\HELPDIR", "", "/old/"), S_OK);
  };
  auto has = [&](const std::string& line) {
    // The registry is dumped again at each call, so the answer reflects the present state. A line
    // must match in full, value included.
    const std::vector<std::string> dump = DumpRegistry();
    return std::find(dump.begin(), dump.end(), line) != dump.end();
  };

  // Upgraded in place: registering leaves the present version alone, and
  // takes the entries of both earlier ones (1.0 and 1.1) that name it.
  plant(ModulePath());
  const std::string v11 = "TypeLib\\" + RegistryForm(LIBID_VELKFTPLib) + "\\1.1";
  // This 1.1 entry has just a name and a win32 file, without FLAGS or HELPDIR, so its removal must
  // not depend on those keys.
  ASSERT_EQ(registry::SetValue(v11, "", "VelkFTP 1.1 Type Library"), S_OK);
  ASSERT_EQ(registry::SetValue(v11 + "\\0\\win32", "", ModulePath()), S_OK);
  ASSERT_EQ(Register(), S_OK);
  // An exact match with the 1.2 set shows that nothing of 1.0 or 1.1 is left, not even an empty
  // key.
  EXPECT_EQ(DumpRegistry(), ExpectedRegistration(ModulePath()));
  // Left by an older registration all the same: unregistering takes it too.
  plant(ModulePath());
  // The 1.0 entry was planted after the registration, so it is unregistering that has to find and
  // remove it.
  ASSERT_EQ(Unregister(), S_OK);
  EXPECT_FALSE(MentionsTheComponent(DumpRegistry()));

  // Another install's entry stays through both.
  plant("/elsewhere/VelkFTP.so");
  ASSERT_EQ(Register(), S_OK);
  ASSERT_EQ(Unregister(), S_OK);
  // The file named here is at another path, so neither call may touch the entry, although the
  // library identifier is the module's own.
  EXPECT_TRUE(has(v10 + "\\0\\win32|@=/elsewhere/VelkFTP.so"));
  EXPECT_TRUE(has(v10 + "\\FLAGS|@=0"));

  // Only this build's entry goes where another system's is beside it.
  plant(ModulePath());
  // The win32 file now names this module again, while win64 belongs to another system. Registering
  // must split the two.
  ASSERT_EQ(registry::SetValue(v10 + "\\0\\win64", "", "C:\\other\\VelkFTP.DLL"), S_OK);
  ASSERT_EQ(Register(), S_OK);
  EXPECT_FALSE(has(v10 + "\\0\\win32"));
  EXPECT_TRUE(has(v10 + "\\0\\win64|@=C:\\other\\VelkFTP.DLL"));
  // The version key keeps its name because the win64 entry below still needs it.
  EXPECT_TRUE(has(v10 + "|@=VelkFTP 1.0 Type Library"));
}

TEST_F(RegistrationTest, UnregisteringANeverRegisteredModuleSucceeds) {
  // Keys that are not there count as removed, so unregistering can be repeated without an error.
  EXPECT_EQ(Unregister(), S_OK);
  EXPECT_FALSE(MentionsTheComponent(DumpRegistry()));
}

TEST_F(RegistrationTest, ADamagedRegistryFailsRegistrationWithoutLosingTheFile) {
  const std::string damaged = "this is not a registry\n[unterminated\n";
  // Text that cannot be read as a registry. Registering must report failure and not replace it
  // with a new file holding just its own keys.
  WriteRegistryFile(damaged);
  const HRESULT hr = Register();
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  EXPECT_EQ(ReadRegistryFile(), damaged);
  // Unregistering the same unreadable file reports success, unlike registering, and also leaves
  // the text as it was.
  EXPECT_EQ(Unregister(), S_OK);
  EXPECT_EQ(ReadRegistryFile(), damaged);
}

TEST_F(RegistrationTest, AQuoteInTheModulePathIsRegisteredAsItIs) {
  // The quote and the space are part of the directory name and must come back unchanged in each
  // line that holds the path, the class's server file and the library's file and directory alike.
  const std::string copy = CopyOfModule("it's here");
  {
    // Lives in an inner block so that the copy is unloaded before the check after it, which fails
    // if something still holds it.
    LoadedCopy loaded;
    ASSERT_NO_FATAL_FAILURE(Load(copy, loaded));
    auto registerServer = loaded.registers, unregisterServer = loaded.unregisters;
    ASSERT_EQ(registerServer(), S_OK);
    // The expected lines are built from the copy's path, so entries naming the fixture's module
    // would not match.
    EXPECT_EQ(DumpRegistry(), ExpectedRegistration(copy));
    EXPECT_EQ(unregisterServer(), S_OK);
    EXPECT_FALSE(MentionsTheComponent(DumpRegistry()));
  }
  EXPECT_FALSE(platform::IsModuleLoaded(copy));
}

// A copy of the module at another path removes everything the registered
// one wrote, whichever of the two registered.
TEST_F(RegistrationTest, UnregisteringThroughACopyAtAnotherPathRemovesEveryEntry) {
  // The fixture's module stays loaded next to the copy, so two instances with different paths work
  // on one registry.
  const std::string copy = CopyOfModule("copy");
  {
    LoadedCopy loaded;
    ASSERT_NO_FATAL_FAILURE(Load(copy, loaded));
    auto registerCopy = loaded.registers, unregisterCopy = loaded.unregisters;
    // Both directions are tried because the path in the registry is that of whichever module
    // registered, and the one removing finds a path that is not its own.
    const struct {
      const char* name;
      LPFNCANUNLOADNOW registers, unregisters;
    } ways[] = {{"registered here, removed by the copy", m_register, unregisterCopy},
                {"registered by the copy, removed here", registerCopy, m_unregister}};
    // The ways share one registry, so the second starts from what the first left behind.
    for (const auto& way : ways) {
      SCOPED_TRACE(way.name);
      ASSERT_EQ(way.registers(), S_OK);
      // Without this check a registration that wrote nothing would let the removal below pass with
      // nothing to remove.
      ASSERT_TRUE(MentionsTheComponent(DumpRegistry()));
      EXPECT_EQ(way.unregisters(), S_OK);
      const std::vector<std::string> left = DumpRegistry();
      // Prints the remaining lines on failure, which shows at once which entry was tied to the
      // path.
      EXPECT_FALSE(MentionsTheComponent(left)) << ::testing::PrintToString(left);
    }
  }
  // Both function pointers taken from the copy are invalid by now, as the block that held it has
  // ended.
  EXPECT_FALSE(platform::IsModuleLoaded(copy));
}

}  // namespace
