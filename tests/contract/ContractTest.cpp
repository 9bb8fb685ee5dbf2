// The interface definition (compiled into the type library on Windows) and
// the contract table (the type library of the Linux build) must say the same
// thing, down to parameter names, defaults and help strings.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <span>
#include <sstream>
#include <string>

#include "VelkFTP.h"
#include "contract/Contract.h"
#include "tests/contract/IdlReader.h"
#include "tests/contract/RegistryDump.h"

namespace {

using platform::MemberKind;
using platform::ParamType;
using platform::ResultType;

// A file that cannot be opened gives an empty string, not an error: nothing is read from the
// stream and str() returns no text. SetUp relies on this and tests for emptiness before it parses.
// Binary mode keeps the bytes as they are on disk.
std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(VELKFTP_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The reader keeps the quotation marks of a string attribute, so the table's plain text needs them
// added before the two can be compared. Nothing is escaped: a quote or backslash inside the text
// goes through as it is.
std::string Quoted(const char* text) { return std::string("\"") + text + "\""; }

// The IDL's uuid(...) text of a GUID.
std::string UuidText(const GUID& g) {
  // RegistryForm puts braces around the GUID, 38 characters in all; dropping the first and the
  // last leaves the 36 that uuid(...) holds. The comparisons made with it are textual, so the IDL
  // must also write its hex digits in the case RegistryForm uses.
  std::string s = RegistryForm(g);
  return s.substr(1, s.size() - 2);
}

// Drops the arguments and keeps the attribute names, so a test can demand an exact set: an
// attribute too many in the IDL fails just as a missing one does. The order in which the IDL lists
// them does not matter.
std::set<std::string> Names(const idl::Attributes& attrs) {
  std::set<std::string> names;
  for (const auto& [name, arg] : attrs) names.insert(name);
  return names;
}

// Holds the two sides of the comparison: m_idl, parsed afresh for each test because googletest
// builds a new fixture every time, and m_lib, a reference to the table the library itself uses.
// Since m_lib is no copy, tests can compare addresses inside it with those the contract functions
// return.
class ContractTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps googletest from running the test body. The bodies count on that:
  // they index libraries[0] without checking the size again.
  void SetUp() override {
    const std::string text = ReadSource("contract/VelkFTP.idl");
    ASSERT_FALSE(text.empty());
    try {
      // Read reports bad syntax by throwing. Catching it here turns that into a fatal failure that
      // names the file and carries the reader's message.
      m_idl = idl::Read(text);
    } catch (const std::exception& e) {
      FAIL() << "VelkFTP.idl: " << e.what();
    }
    ASSERT_EQ(m_idl.interfaces.size(), 3u);
    ASSERT_EQ(m_idl.libraries.size(), 1u);
  }

  idl::File m_idl;
  const platform::LibraryDescription& m_lib = contract::VelkFtpTypeLibrary();
};

TEST_F(ContractTest, LibraryAndCoclassAgree) {
  const idl::Library& lib = m_idl.libraries[0];
  // The expected text includes the quotation marks, because the reader hands over string literals
  // as written. The same goes for the importlib below.
  EXPECT_EQ(m_idl.imports, std::vector<std::string>{"\"base.idl\""});
  EXPECT_EQ(lib.name, m_lib.name);
  EXPECT_EQ(Names(lib.attrs), (std::set<std::string>{"uuid", "version", "helpstring"}));
  // at() throws if the attribute is missing. The check of the names just above is not fatal, so a
  // missing uuid is reported there first and then ends the test with an exception.
  EXPECT_EQ(lib.attrs.at("uuid"), UuidText(*m_lib.libid));
  // The IDL writes the version as major.minor; with the numbers pinned further down, 1 and 2, the
  // text must be "1.2".
  EXPECT_EQ(lib.attrs.at("version"), std::to_string(m_lib.majorVersion) + "." + std::to_string(m_lib.minorVersion));
  EXPECT_EQ(lib.attrs.at("helpstring"), Quoted(m_lib.helpString));
  EXPECT_EQ(m_lib.lcid, 0u);  // no lcid attribute: language-neutral
  EXPECT_EQ(lib.importlibs, std::vector<std::string>{"\"stdole2.tlb\""});

  ASSERT_EQ(lib.coclasses.size(), 1u);
  ASSERT_EQ(m_lib.coclasses.size(), 1u);
  const idl::Coclass& cls = lib.coclasses[0];
  const platform::CoclassDescription& want = m_lib.coclasses[0];
  EXPECT_EQ(cls.name, want.name);
  // No noncreatable attribute, so the class is creatable.
  EXPECT_EQ(Names(cls.attrs), (std::set<std::string>{"uuid", "helpstring"}));
  EXPECT_EQ(want.typeFlags, platform::kTypeFlagCanCreate);
  EXPECT_EQ(cls.attrs.at("uuid"), UuidText(*want.clsid));
  EXPECT_EQ(cls.attrs.at("helpstring"), Quoted(want.helpString));
  // IFunctions3 is the default; IFunctions2 and IFunctions are still implemented.
  ASSERT_EQ(cls.interfaces.size(), want.interfaces.size());
  // Pairs the interfaces by position, so their order in the coclass is part of the contract. The
  // default is recognised by address: exactly the entry that want.defaultInterface points to must
  // carry the default attribute, and the others must carry none.
  for (size_t i = 0; i < cls.interfaces.size(); ++i) {
    EXPECT_EQ(cls.interfaces[i].second, want.interfaces[i]->name);
    EXPECT_EQ(Names(cls.interfaces[i].first),
              want.interfaces[i] == want.defaultInterface ? std::set<std::string>{"default"} : std::set<std::string>{});
  }
  EXPECT_STREQ(want.defaultInterface->name, "IFunctions3");
  // Compares addresses, not values: the table must point at the very GUID object the code links,
  // so a second copy with equal bytes would fail.
  EXPECT_EQ(want.defaultInterface->iid, &IID_IFunctions3);
  // The events go out through one dispinterface, the default source.
  ASSERT_EQ(cls.dispinterfaces.size(), 1u);
  // Must be fatal, since the next lines read through the pointer.
  ASSERT_NE(want.defaultSource, nullptr);
  EXPECT_EQ(cls.dispinterfaces[0].second, want.defaultSource->name);
  EXPECT_EQ(Names(cls.dispinterfaces[0].first), (std::set<std::string>{"default", "source"}));
  EXPECT_EQ(want.defaultSource, &contract::EventsInterface());
  EXPECT_EQ(want.defaultSource->iid, &DIID__IFunctionsEvents);

  // The fixed identifiers behind the table are the ones the code links.
  EXPECT_EQ(RegistryForm(LIBID_VELKFTPLib), "{755822FC-A0AC-4307-8D64-E3EEDACB5111}");
  // The checks above only hold the IDL and the table to each other, and would still pass if an
  // identifier were changed in both. These literals catch that: callers have the values compiled
  // in or registered, so they must not move.
  EXPECT_EQ(RegistryForm(CLSID_Functions), "{96F04E16-6B1B-4013-B8EB-22DAD19D7AC5}");
  EXPECT_EQ(RegistryForm(IID_IFunctions), "{F11C0644-0E24-49E0-89F1-8EAF25EEBCE9}");
  EXPECT_EQ(RegistryForm(IID_IFunctions2), "{3E0A11B1-0618-4218-AACB-6AAF24281A16}");
  EXPECT_EQ(RegistryForm(IID_IFunctions3), "{52E62F0F-5741-4700-9450-B1F44CBA0C03}");
  EXPECT_EQ(RegistryForm(DIID__IFunctionsEvents), "{BFA0EDB8-C347-4D1F-85C3-D588F3D91AF9}");
  EXPECT_EQ(m_lib.majorVersion, 1);
  EXPECT_EQ(m_lib.minorVersion, 2);
  EXPECT_EQ(m_lib.libid, &LIBID_VELKFTPLib);
  EXPECT_EQ(want.clsid, &CLSID_Functions);
}

// The IDL's parameter type of a table parameter.
std::string IdlType(ParamType type) {
  // A value outside these cases falls through to "?", which is no IDL type name, so the comparison
  // with the IDL fails visibly.
  switch (type) {
    case ParamType::Bstr: return "BSTR";
    case ParamType::Long: return "long";
    case ParamType::Variant: return "VARIANT";
    case ParamType::Double: return "double";
  }
  return "?";
}

// The dual interfaces in file order, then the dispinterface: the table
// keeps the same order.
TEST_F(ContractTest, InterfacesAgreeMemberByMember) {
  // Keeps pointers into m_idl with a flag that tells the dispinterface from the dual interfaces.
  // They stay valid because m_idl is not changed after SetUp.
  std::vector<std::pair<const idl::Interface*, bool>> inFile;
  for (const idl::Interface& itf : m_idl.interfaces) inFile.emplace_back(&itf, false);
  for (const idl::Interface& itf : m_idl.dispinterfaces) inFile.emplace_back(&itf, true);
  ASSERT_EQ(inFile.size(), 4u);
  // Fatal, because the loop uses one index for both lists. Three dual interfaces and one
  // dispinterface make the four expected.
  ASSERT_EQ(m_lib.interfaces.size(), inFile.size());
  for (size_t n = 0; n < inFile.size(); ++n) {
    const idl::Interface& itf = *inFile[n].first;
    const bool dispinterface = inFile[n].second;
    const platform::InterfaceDescription& want = m_lib.interfaces[n];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(itf.name, want.name);
    EXPECT_EQ(itf.attrs.at("uuid"), UuidText(*want.iid));
    EXPECT_EQ(itf.attrs.at("helpstring"), Quoted(want.helpString));
    // The table states the base twice, as a pointer and as a name, and the two must agree. A null
    // pointer stands for IDispatch, which has no description of its own in the table; IFunctions
    // is such a case.
    EXPECT_EQ(want.base == nullptr ? std::string("IDispatch") : want.base->name, want.baseName);
    if (dispinterface) {
      EXPECT_EQ(itf.base, "");
      EXPECT_EQ(want.base, nullptr);
      EXPECT_EQ(Names(itf.attrs), (std::set<std::string>{"uuid", "helpstring"}));
      // Calls go out through IDispatch alone: no table of entry points.
      EXPECT_EQ(want.typeFlags, platform::kTypeFlagDispatchable);
    } else {
      EXPECT_EQ(itf.base, want.baseName);
      // Only the presence of pointer_default is checked here, not its argument.
      EXPECT_EQ(Names(itf.attrs),
                (std::set<std::string>{"object", "uuid", "dual", "oleautomation", "helpstring", "pointer_default"}));
      // dual on an IDispatch-derived interface also makes it dispatchable.
      EXPECT_EQ(want.typeFlags,
                platform::kTypeFlagDual | platform::kTypeFlagOleAutomation | platform::kTypeFlagDispatchable);
    }

    // A property that can be read and written counts as two members on both sides, one for propget
    // and one for propput, so the lists can be walked with one index.
    ASSERT_EQ(itf.methods.size(), want.members.size());
    for (size_t i = 0; i < itf.methods.size(); ++i) {
      const idl::Method& m = itf.methods[i];
      const platform::MemberDescription& w = want.members[i];
      SCOPED_TRACE(w.name);
      EXPECT_EQ(m.name, w.name);
      EXPECT_EQ(m.returnType, dispinterface ? "void" : "HRESULT");
      // A dual member needs a function to carry out the call, while an event is only described
      // here and must have none.
      EXPECT_EQ(w.invoke == nullptr, dispinterface);
      // The comparison is of decimal text: DISPID 20 must stand in the IDL as id(20). The same
      // number in hex would fail.
      EXPECT_EQ(m.attrs.at("id"), std::to_string(w.dispid));
      EXPECT_EQ(m.attrs.at("helpstring"), Quoted(w.helpString));
      EXPECT_EQ(w.helpContext, 0u);
      // Builds the exact set the member must have. A plain method has just these two, and a
      // property accessor adds the one that gives its direction.
      std::set<std::string> attrs = {"id", "helpstring"};
      if (w.kind == MemberKind::PropertyGet) attrs.insert("propget");
      if (w.kind == MemberKind::PropertyPut) attrs.insert("propput");
      EXPECT_EQ(Names(m.attrs), attrs);

      // Parameters, then the [out, retval] result where there is one.
      const size_t results = w.resultType == ResultType::None ? 0 : 1;
      ASSERT_EQ(m.params.size(), w.params.size() + results);
      for (size_t p = 0; p < w.params.size(); ++p) {
        const idl::Param& ip = m.params[p];
        const platform::ParamDescription& wp = w.params[p];
        SCOPED_TRACE(wp.name);
        EXPECT_EQ(ip.name, wp.name);
        EXPECT_EQ(ip.type, IdlType(wp.type));
        // Only VARIANT parameters may be left out by the caller. Those of other types are
        // required, so they have no default to compare and the rest of the loop is skipped.
        if (wp.type != ParamType::Variant) {
          EXPECT_FALSE(wp.optional);
          EXPECT_EQ(Names(ip.attrs), std::set<std::string>{"in"});
          continue;
        }
        EXPECT_TRUE(wp.optional);
        EXPECT_EQ(Names(ip.attrs), (std::set<std::string>{"in", "optional", "defaultvalue"}));
        // The count check keeps at() from throwing for a VARIANT without a default, so the fault
        // shows as a failed comparison under the parameter's trace.
        const std::string declared = ip.attrs.count("defaultvalue") ? ip.attrs.at("defaultvalue") : "";
        if (wp.defaultType == VT_I4) {
          // The type-library compiler stores only non-negative decimal numbers as VT_I4.
          EXPECT_EQ(declared, std::to_string(wp.defaultNumber));
          EXPECT_GE(wp.defaultNumber, 0);
        } else {
          // Text defaults keep their quotation marks and numbers have none: transfertype compares
          // as "binary" with its quotes, port as a bare 21.
          EXPECT_EQ(wp.defaultType, VT_BSTR);
          EXPECT_EQ(declared, Quoted(wp.defaultText));
        }
      }
      if (results) {
        // back() is valid here, as the size check above has already made sure of one parameter
        // more than the table lists.
        const idl::Param& r = m.params.back();
        EXPECT_EQ(r.name, w.resultName);
        // A result is returned through a pointer, hence the star on each type. Whatever is neither
        // Long nor Double is expected to be a BSTR.
        EXPECT_EQ(r.type, w.resultType == ResultType::Long     ? "long*"
                          : w.resultType == ResultType::Double ? "double*"
                                                               : "BSTR*");
        EXPECT_EQ(Names(r.attrs), (std::set<std::string>{"out", "retval"}));
      }
    }
  }
}

// The identities callers compile against, whatever both files say: the
// order of the entry points (slot 7 on), the dispatch identifiers and the
// kinds. IFunctions keeps its ten in slots 7-16; IFunctions2 continues at
// 17, IFunctions3 at 28.
TEST_F(ContractTest, SlotsAndDispatchIdentifiersAreFixed) {
  // One expected entry point. A row's place in its table fixes its slot, so rows may be added at
  // the end of the last table, but not inserted, removed or swapped.
  struct Slot {
    const char* name;
    DISPID dispid;
    MemberKind kind;
  };
  const Slot kFunctions[] = {
      {"ExpressPutFile", 1, MemberKind::Method}, {"ExpressGetFile", 2, MemberKind::Method},
      {"Connect", 3, MemberKind::Method},        {"GetCurrentDirectory", 4, MemberKind::Method},
      {"Close", 5, MemberKind::Method},          {"ExecuteCommand", 6, MemberKind::Method},
      {"ReturnMessage", 7, MemberKind::PropertyGet}, {"SetCurrentDirectory", 8, MemberKind::Method},
      {"PutFile", 9, MemberKind::Method},        {"GetFile", 10, MemberKind::Method},
  };
  // Reading and writing a property share a DISPID but take two slots: Timeout is 20 in both rows
  // and fills slots 17 and 18.
  const Slot kFunctions2[] = {
      {"Timeout", 20, MemberKind::PropertyGet},
      {"Timeout", 20, MemberKind::PropertyPut},
      {"LastError", 21, MemberKind::PropertyGet},
      {"ListDirectory", 22, MemberKind::Method},
      {"LogFile", 23, MemberKind::PropertyGet},
      {"LogFile", 23, MemberKind::PropertyPut},
      {"Security", 24, MemberKind::PropertyGet},
      {"Security", 24, MemberKind::PropertyPut},
      {"TrustedCertificate", 25, MemberKind::PropertyGet},
      {"TrustedCertificate", 25, MemberKind::PropertyPut},
      {"CancelTransfer", 26, MemberKind::Method},
  };
  // Slots follow the order of the rows, not the DISPIDs: Resume with 50 comes after BatchFailures
  // with 76. PutFiles is the eleventh row and so has slot 38; the two forms that remove their
  // sources end the table at 56 and 57.
  const Slot kFunctions3[] = {
      {"LastErrorCode", 40, MemberKind::PropertyGet}, {"ReplyText", 41, MemberKind::PropertyGet},
      {"DeleteFile", 42, MemberKind::Method},         {"RenameFile", 43, MemberKind::Method},
      {"MakeDirectory", 44, MemberKind::Method},      {"RemoveDirectory", 45, MemberKind::Method},
      {"FileExists", 46, MemberKind::Method},         {"FileSize", 47, MemberKind::Method},
      {"FileTime", 48, MemberKind::Method},           {"SetFileTime", 49, MemberKind::Method},
      {"PutFiles", 70, MemberKind::Method},           {"GetFiles", 71, MemberKind::Method},
      {"Synchronize", 72, MemberKind::Method},        {"Connections", 73, MemberKind::PropertyGet},
      {"Connections", 73, MemberKind::PropertyPut},   {"BatchResults", 74, MemberKind::PropertyGet},
      {"BatchCount", 75, MemberKind::PropertyGet},    {"BatchFailures", 76, MemberKind::PropertyGet},
      {"Resume", 50, MemberKind::PropertyGet}, {"Resume", 50, MemberKind::PropertyPut},
      {"Verify", 51, MemberKind::PropertyGet}, {"Verify", 51, MemberKind::PropertyPut},
      {"PreserveTime", 52, MemberKind::PropertyGet}, {"PreserveTime", 52, MemberKind::PropertyPut},
      {"Retries", 53, MemberKind::PropertyGet}, {"Retries", 53, MemberKind::PropertyPut},
      {"RetryPause", 54, MemberKind::PropertyGet}, {"RetryPause", 54, MemberKind::PropertyPut},
      // Added after the rest, so PutFiles and GetFiles keep their slots.
      {"PutFilesAndRemove", 77, MemberKind::Method}, {"GetFilesAndRemove", 78, MemberKind::Method},
  };
  const platform::InterfaceDescription& first = contract::FunctionsInterface();
  const platform::InterfaceDescription& second = contract::Functions2Interface();
  EXPECT_EQ(first.iid, &IID_IFunctions);
  EXPECT_EQ(first.base, nullptr);
  EXPECT_EQ(second.iid, &IID_IFunctions2);
  // The chain of bases is what makes the slots run on: a derived interface's entry points begin
  // with those of its base, so IFunctions3 starts where IFunctions2 ends.
  EXPECT_EQ(second.base, &first);
  const platform::InterfaceDescription& third = contract::Functions3Interface();
  EXPECT_EQ(third.iid, &IID_IFunctions3);
  EXPECT_EQ(third.base, &second);
  // Slots 0 to 6 belong to IDispatch, three of them from IUnknown. The counter is declared outside
  // the loops so that it carries on from one interface to the next.
  int slot = 7;
  // The spans give the three arrays, which differ in length, one type, so a single loop can go
  // through them.
  for (const auto& [itf, table] : {std::pair{&first, std::span<const Slot>(kFunctions)},
                                   std::pair{&second, std::span<const Slot>(kFunctions2)},
                                   std::pair{&third, std::span<const Slot>(kFunctions3)}}) {
    // Equal sizes keep the index in range for both lists and also catch a member added to the
    // interface without a row here.
    ASSERT_EQ(itf->members.size(), table.size()) << itf->name;
    for (size_t i = 0; i < table.size(); ++i, ++slot) {
      SCOPED_TRACE("slot " + std::to_string(slot));
      EXPECT_STREQ(itf->members[i].name, table[i].name);
      EXPECT_EQ(itf->members[i].dispid, table[i].dispid);
      EXPECT_EQ(itf->members[i].kind, table[i].kind);
    }
  }
  // One past the last slot: 7 + 10 + 11 + 30 = 58. A member added at the end of IFunctions3 needs
  // a new row above and a new total here.
  EXPECT_EQ(slot, 58);
  // The forms that remove their sources are members of their own: PutFiles
  // and GetFiles take what they took, and the new ones the same.
  for (const platform::MemberDescription& m : third.members) {
    const std::string name = m.name;
    // The match is case-sensitive and needs the plural, so it picks PutFiles, GetFiles and their
    // AndRemove forms but passes over FileSize, FileExists and DeleteFile.
    if (name.find("Files") == std::string::npos) continue;
    SCOPED_TRACE(name);
    ASSERT_EQ(m.params.size(), 4u);
    EXPECT_STREQ(m.params[2].name, "recursive");
    EXPECT_STREQ(m.params[3].name, "passive");
    EXPECT_EQ(m.resultType, ResultType::Long);
  }

  // The events: TransferProgress at DISPID 1 as it always was, FileDone
  // added at 2; neither has a result.
  const platform::InterfaceDescription& events = contract::EventsInterface();
  // The size checks in this block are fatal because the lines after them index members and
  // parameters directly.
  ASSERT_EQ(events.members.size(), 2u);
  EXPECT_STREQ(events.members[0].name, "TransferProgress");
  EXPECT_EQ(events.members[0].dispid, 1);
  EXPECT_EQ(events.members[0].resultType, ResultType::None);
  ASSERT_EQ(events.members[0].params.size(), 3u);
  EXPECT_EQ(events.members[0].params[1].type, ParamType::Double);
  EXPECT_STREQ(events.members[1].name, "FileDone");
  EXPECT_EQ(events.members[1].dispid, 2);
  EXPECT_EQ(events.members[1].resultType, ResultType::None);
  ASSERT_EQ(events.members[1].params.size(), 4u);
  EXPECT_EQ(events.members[1].params[3].type, ParamType::Double);
}

// Everything a caller of an earlier interface can see of it, one line per
// member: kind, name, DISPID, parameters with types and defaults, result,
// help string.
std::string Rendered(const platform::InterfaceDescription& itf) {
  // Gives the base by name only and lists just the interface's own members, not inherited ones.
  // The caller therefore checks the base pointers separately.
  std::string out = std::string(itf.name) + " " + RegistryForm(*itf.iid) + " : " + itf.baseName + " \"" +
                    itf.helpString + "\" flags " + std::to_string(itf.typeFlags) + "\n";
  for (const platform::MemberDescription& m : itf.members) {
    out += m.kind == MemberKind::PropertyGet ? "get " : m.kind == MemberKind::PropertyPut ? "put " : "call ";
    out += std::string(m.name) + " " + std::to_string(m.dispid) + " (";
    // Each parameter ends in a space, the last one too, which is why the expected texts read
    // "(directory:BSTR )" with a gap before the bracket. A member without parameters gives "()".
    for (const platform::ParamDescription& p : m.params) {
      out += std::string(p.name) + ":" + IdlType(p.type);
      // Only an optional parameter gets an equals sign: port becomes "port:VARIANT=21", and
      // transfertype has its default in quotes.
      if (p.optional)
        out += p.defaultType == VT_I4 ? "=" + std::to_string(p.defaultNumber) : "=\"" + std::string(p.defaultText) + "\"";
      out += " ";
    }
    out += ") -> ";
    out += m.resultType == ResultType::None ? "none" : std::string(m.resultName) + ":" + (m.resultType == ResultType::Long ? "long" : m.resultType == ResultType::Bstr ? "BSTR" : "double");
    // The number that ends each line is the help context, 0 throughout the expected texts.
    out += " \"" + std::string(m.helpString) + "\" " + std::to_string(m.helpContext) + "\n";
  }
  return out;
}

// IFunctions and IFunctions2 as version 1.1 published them: a caller of
// either sees exactly this, whatever a later interface adds. (The other
// tests hold the interface definition and the Windows type library to the
// table, so this pins all three.)
TEST(EarlierInterfacesTest, StayExactlyAsPublished) {
  // Adjacent literals join into one string, so only \n ends a line of the rendering, and a literal
  // broken inside a line must keep its space. The flags value 4416 is the combination of dual,
  // oleautomation and dispatchable that InterfacesAgreeMemberByMember expects of each dual
  // interface.
  const char* const kFunctions =
      "IFunctions {F11C0644-0E24-49E0-89F1-8EAF25EEBCE9} : IDispatch \"IFunctions Interface\" flags 4416\n"
      "call ExpressPutFile 1 (server:BSTR localfile:BSTR remotefilename:BSTR username:VARIANT=\"\" password:VARIANT=\"\" "
      "port:VARIANT=21 passive:VARIANT=0 transfertype:VARIANT=\"binary\" ) -> result:long \"Performs an FTP client "
      "operation\" 0\n"
      "call ExpressGetFile 2 (server:BSTR remotefile:BSTR username:VARIANT=\"\" password:VARIANT=\"\" port:VARIANT=21 "
      "passive:VARIANT=0 localfilename:VARIANT=\"\" transfertype:VARIANT=\"binary\" failifexists:VARIANT=0 ) -> "
      "result:long \"Performs an FTP client operation\" 0\n"
      "call Connect 3 (host:BSTR port:VARIANT=21 username:VARIANT=\"anonymous\" password:VARIANT=\"velkftp@example.com\" "
      "acct:VARIANT=\"\" fwhost:VARIANT=\"\" fwusername:VARIANT=\"\" fwpassword:VARIANT=\"\" fwport:VARIANT=21 "
      "logontype:VARIANT=0 transfertype:VARIANT=\"binary\" passive:VARIANT=0 ) -> result:long \"Performs an FTP client "
      "operation\" 0\n"
      "call GetCurrentDirectory 4 () -> result:BSTR \"Performs an FTP client operation\" 0\n"
      "call Close 5 () -> none \"Performs an FTP client operation\" 0\n"
      "call ExecuteCommand 6 (command:BSTR ) -> result:BSTR \"Performs an FTP client operation\" 0\n"
      "get ReturnMessage 7 () -> pVal:BSTR \"Performs an FTP client operation\" 0\n"
      "call SetCurrentDirectory 8 (directory:BSTR ) -> result:long \"Performs an FTP client operation\" 0\n"
      "call PutFile 9 (localfile:BSTR remotefile:BSTR passive:VARIANT=0 transfertype:VARIANT=\"binary\" ) -> result:long "
      "\"Performs an FTP client operation\" 0\n"
      "call GetFile 10 (remotefile:BSTR localfile:VARIANT=\"\" passive:VARIANT=0 transfertype:VARIANT=\"binary\" ) -> "
      "result:long \"Performs an FTP client operation\" 0\n";
  const char* const kFunctions2 =
      "IFunctions2 {3E0A11B1-0618-4218-AACB-6AAF24281A16} : IFunctions \"IFunctions2 Interface\" flags 4416\n"
      "get Timeout 20 () -> seconds:long \"Seconds any single wait on the connection may last; 0 for no limit\" 0\n"
      "put Timeout 20 (seconds:long ) -> none \"Seconds any single wait on the connection may last; 0 for no limit\" 0\n"
      "get LastError 21 () -> text:BSTR \"Why the last operation failed; empty after a success\" 0\n"
      "call ListDirectory 22 (path:VARIANT=\"\" passive:VARIANT=0 details:VARIANT=0 ) -> listing:BSTR \"Lists a remote "
      "directory: names, or one tab-separated line of details per entry\" 0\n"
      "get LogFile 23 () -> path:BSTR \"Local file the protocol exchange is appended to; empty for none\" 0\n"
      "put LogFile 23 (path:BSTR ) -> none \"Local file the protocol exchange is appended to; empty for none\" 0\n"
      "get Security 24 () -> mode:long \"Connection security: 0 none, 1 explicit TLS, 2 implicit TLS\" 0\n"
      "put Security 24 (mode:long ) -> none \"Connection security: 0 none, 1 explicit TLS, 2 implicit TLS\" 0\n"
      // The one change since: TrustedCertificate's help text says what a pin
      // is (no other certificate accepted, the pinned one's chain, name and
      // dates not checked). Help text binds no caller; all else stays.
      "get TrustedCertificate 25 () -> fingerprint:BSTR \"SHA-256 fingerprint of the one server certificate to accept "
      "(no other; its chain, name and dates are not checked); empty for the system trust\" 0\n"
      "put TrustedCertificate 25 (fingerprint:BSTR ) -> none \"SHA-256 fingerprint of the one server certificate to "
      "accept (no other; its chain, name and dates are not checked); empty for the system trust\" 0\n"
      "call CancelTransfer 26 () -> none \"Asks the transfer in progress to stop\" 0\n";
  // Compares the whole text, so a changed name, order, type, default or help string in either
  // interface fails here, even if the IDL was changed to match.
  EXPECT_EQ(Rendered(contract::FunctionsInterface()), kFunctions);
  EXPECT_EQ(Rendered(contract::Functions2Interface()), kFunctions2);
  EXPECT_EQ(contract::FunctionsInterface().base, nullptr);
  EXPECT_EQ(contract::Functions2Interface().base, &contract::FunctionsInterface());
}

// The contract tests are only worth as much as the reader: if it skipped what it did not
// understand, a difference could go unnoticed. So malformed input must throw, not give a partial
// result.
TEST(IdlReaderTest, RefusesWhatItCannotRead) {
  // Among the rows are a parameter list cut short, an attribute list, a comment and a string left
  // open, and missing semicolons. The last repeats an attribute, which a set of names as built by
  // Names could not show.
  const char* const kBad[] = {
      "interface I { HRESULT F(; };",
      "[uuid(1) interface I {};",
      "interface I { HRESULT F() };",
      "library L { coclass C { interface I; } };",
      "dispinterface D { methods: void F(); };",
      "library L { coclass C { source I; }; };",
      "/* never closed",
      "interface I { HRESULT F([in] BSTR \"x); };",
      "[id(1), id(2)] interface I {};",
  };
  // A failed row does not stop the loop, and the text printed with it tells which one it was. Only
  // std::runtime_error or a type derived from it counts; another exception fails the row.
  for (const char* text : kBad) EXPECT_THROW(idl::Read(text), std::runtime_error) << text;
}

}  // namespace
