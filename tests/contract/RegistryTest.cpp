/*
 * Exercises the registry functions end to end against a registry file belonging to the test. Most
 * tests write through the API or plant raw file text, then check return codes, enumerated names,
 * and sometimes the bytes in the file. Success is checked against exact codes, because S_FALSE
 * (nothing there to find or delete) would pass a plain SUCCEEDED test. The last test runs writers
 * in several processes and threads at once and counts what survived.
 */
#include "platform/objects/Registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/contract/PrivateRegistry.h"

namespace {

using namespace std::string_literals;
using Names = std::vector<std::string>;

class RegistryTest : public PrivateRegistry {};

// Folds every failure into the text "<missing>", so an expected string can be compared directly
// and an existing but empty value stays distinct from an absent one. It cannot tell an absent key
// from an unreadable file; tests that care call GetValue themselves.
std::string Get(const std::string& path, const std::string& name) {
  std::string data;
  HRESULT hr = registry::GetValue(path, name, &data);
  return SUCCEEDED(hr) ? data : "<missing>";
}

TEST_F(RegistryTest, KeysAndValuesRoundTripThroughTheFile) {
  // Texts that need escaping in the file survive a write and a fresh read.
  const std::string odd = "a \"quoted\" \\path\\ with\ttab,\nnewline, \x01 and UTF-8 \xC3\xA9";
  ASSERT_EQ(registry::SetValue("CLSID\\{X}\\InprocServer32", "", "/opt/lib/it's.so"), S_OK);
  ASSERT_EQ(registry::SetValue("CLSID\\{X}\\InprocServer32", "ThreadingModel", "Free"), S_OK);
  ASSERT_EQ(registry::SetValue("Odd", "name \"with\" quotes", odd), S_OK);
  ASSERT_EQ(registry::CreateKey("CLSID\\{X}\\Programmable"), S_OK);

  EXPECT_EQ(Get("CLSID\\{X}\\InprocServer32", ""), "/opt/lib/it's.so");
  // Lookups ignore case in both key path and value name, while the enumerations below return the
  // spelling used when writing.
  EXPECT_EQ(Get("clsid\\{x}\\INPROCSERVER32", "threadingmodel"), "Free");
  EXPECT_EQ(Get("Odd", "NAME \"WITH\" QUOTES"), odd);

  Names keys;
  ASSERT_EQ(registry::EnumKeys("CLSID\\{X}", &keys), S_OK);
  EXPECT_EQ(keys, (Names{"InprocServer32", "Programmable"}));
  Names values;
  ASSERT_EQ(registry::EnumValues("CLSID\\{X}\\InprocServer32", &values), S_OK);
  // The default value is enumerated as the empty name.
  EXPECT_EQ(values, (Names{"", "ThreadingModel"}));
  // The vector still holds the two names from above, so this also requires EnumKeys to replace its
  // contents rather than append. CLSID was never created by itself; writing below it made it.
  ASSERT_EQ(registry::EnumKeys("", &keys), S_OK);
  EXPECT_EQ(keys, (Names{"CLSID", "Odd"}));

  // The file is plain text a person can read.
  const std::string file = ReadRegistryFile();
  // One search string spans the key line and both values, so it also proves that they are adjacent
  // and that the default comes first.
  EXPECT_NE(file.find("[HKEY_CLASSES_ROOT\\CLSID\\{X}\\InprocServer32]\n@=\"/opt/lib/it's.so\"\n"
                      "\"ThreadingModel\"=\"Free\"\n"),
            std::string::npos)
      << file;
  EXPECT_EQ(registry::RegistryLocation(), RegistryFile());
}

TEST_F(RegistryTest, MissingKeysAndValuesAndDeletion) {
  std::string data = "untouched";
  EXPECT_EQ(registry::GetValue("Nowhere", "", &data), REGDB_E_KEYMISSING);
  // A failed read must leave the caller's string alone.
  EXPECT_EQ(data, "untouched");
  EXPECT_EQ(registry::KeyExists("Nowhere"), S_FALSE);
  Names names;
  EXPECT_EQ(registry::EnumKeys("Nowhere", &names), REGDB_E_KEYMISSING);

  // Creates A and A\B on the way, which the checks below rely on.
  ASSERT_EQ(registry::SetValue("A\\B\\C", "v", "1"), S_OK);
  ASSERT_EQ(registry::SetValue("A", "", "top"), S_OK);
  EXPECT_EQ(registry::GetValue("A\\B", "", &data), REGDB_E_KEYMISSING);  // key without a default value
  EXPECT_EQ(registry::KeyExists("a\\b"), S_OK);

  EXPECT_EQ(registry::DeleteValue("A\\B\\C", "V"), S_OK);
  EXPECT_EQ(registry::DeleteValue("A\\B\\C", "v"), S_FALSE);
  EXPECT_EQ(registry::DeleteKey("a\\B"), S_OK);  // with its subtree
  EXPECT_EQ(registry::KeyExists("A\\B\\C"), S_FALSE);
  EXPECT_EQ(registry::KeyExists("A\\B"), S_FALSE);
  // Deleting the subtree leaves the parent key and its value in place.
  EXPECT_EQ(Get("A", ""), "top");
  EXPECT_EQ(registry::DeleteKey("A\\B"), S_FALSE);
  EXPECT_EQ(registry::DeleteKey("Never\\There"), S_FALSE);
}

TEST_F(RegistryTest, MalformedPathsAndNamesAreRefused) {
  // In order: an empty first, last and middle component, then a line break, which would split a
  // key line in the file.
  const char* const kBadPaths[] = {"\\Lead", "Trail\\", "Dou\\\\ble", "Line\nBreak"};
  for (const char* path : kBadPaths) {
    EXPECT_EQ(registry::CreateKey(path), E_INVALIDARG) << path;
    EXPECT_FALSE(registry::RegistryLastError().empty()) << path;
  }
  EXPECT_EQ(registry::CreateKey(std::string(256, 'k')), E_INVALIDARG);
  EXPECT_EQ(registry::DeleteKey(""), E_INVALIDARG);  // the root stays
  // The explicit length keeps the NUL and the "b" after it; built from the bare literal, the name
  // would be just "a" and valid.
  EXPECT_EQ(registry::SetValue("K", std::string("a\0b", 3), "x"), E_INVALIDARG);
  EXPECT_EQ(registry::KeyExists("K"), S_FALSE);  // nothing written by a refused call
}

TEST_F(RegistryTest, AFailedUpdateChangesNothing) {
  ASSERT_EQ(registry::SetValue("Keep", "", "old"), S_OK);
  // The body's return value decides the outcome: a failure code discards every edit made through
  // the editor and is handed back to the caller unchanged.
  HRESULT hr = registry::RegistryUpdate([](registry::Editor& e) {
    EXPECT_EQ(e.SetValue("Keep", "", "new"), S_OK);
    EXPECT_EQ(e.CreateKey("Added"), S_OK);
    std::string seen;
    EXPECT_EQ(e.GetValue("Keep", "", &seen), S_OK);
    EXPECT_EQ(seen, "new");  // the body sees its own changes
    return E_FAIL;
  });
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_EQ(Get("Keep", ""), "old");
  EXPECT_EQ(registry::KeyExists("Added"), S_FALSE);
}

TEST_F(RegistryTest, DamagedFilesGiveAClearErrorAndStayAsTheyWere) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The s suffix keeps the embedded NUL that a plain C string would end at. "\x7f" is a separate
  // literal because E is a hex digit and would otherwise join the escape.
  const Case kCases[] = {
      {"no header", "[HKEY_CLASSES_ROOT\\A]\n"s},
      {"wrong header", "REGEDIT4\n[HKEY_CLASSES_ROOT\\A]\n"s},
      {"value before key", "VELKFTP REGISTRY 1\n@=\"x\"\n"s},
      {"unterminated key", "VELKFTP REGISTRY 1\n[HKEY_CLASSES_ROOT\\A\n"s},
      {"foreign root", "VELKFTP REGISTRY 1\n[HKEY_LOCAL_MACHINE\\A]\n"s},
      {"empty key name", "VELKFTP REGISTRY 1\n[HKEY_CLASSES_ROOT\\A\\\\B]\n"s},
      {"unterminated text", "VELKFTP REGISTRY 1\n[HKEY_CLASSES_ROOT\\A]\n@=\"abc\n"s},
      {"bad escape", "VELKFTP REGISTRY 1\n[HKEY_CLASSES_ROOT\\A]\n@=\"a\\qb\"\n"s},
      {"bad hex escape", "VELKFTP REGISTRY 1\n[HKEY_CLASSES_ROOT\\A]\n@=\"a\\x4\"\n"s},
      {"missing equals", "VELKFTP REGISTRY 1\n[HKEY_CLASSES_ROOT\\A]\n\"n\" \"v\"\n"s},
      {"unquoted data", "VELKFTP REGISTRY 1\n[HKEY_CLASSES_ROOT\\A]\n\"n\"=dword:1\n"s},
      {"trailing text", "VELKFTP REGISTRY 1\n[HKEY_CLASSES_ROOT\\A]\n@=\"v\" junk\n"s},
      {"NUL byte", "VELKFTP REGISTRY 1\n[HKEY_CLASSES_ROOT\\A]\n@=\"v\0\"\n"s},
      {"binary junk", "\x7f" "ELF\x02\x01\x01"s},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string& text = c.text;
    WriteRegistryFile(text);
    std::string data;
    EXPECT_EQ(registry::GetValue("A", "", &data), REGDB_E_READREGDB);
    EXPECT_NE(registry::RegistryLastError().find("damaged"), std::string::npos) << registry::RegistryLastError();
    // A write to a damaged file fails with the read error, not the write error.
    EXPECT_EQ(registry::SetValue("B", "", "x"), REGDB_E_READREGDB);
    EXPECT_EQ(ReadRegistryFile(), text);  // never overwritten
  }
}

TEST_F(RegistryTest, AnUnusableLocationFailsClearly) {
  // The data directory is a plain file: nothing can be created below it.
  const std::string blocker = (m_dir / "blocker").string();
  std::ofstream(blocker) << "x";
  setenv("XDG_DATA_HOME", blocker.c_str(), 1);
  EXPECT_EQ(registry::SetValue("A", "", "x"), REGDB_E_WRITEREGDB);
  EXPECT_NE(registry::RegistryLastError().find("cannot create directory " + blocker + "/velkftp"), std::string::npos)
      << registry::RegistryLastError();
  std::string data;
  // An unopenable file is reported as a read error here, not as a missing key.
  EXPECT_EQ(registry::GetValue("A", "", &data), REGDB_E_READREGDB);
  EXPECT_NE(registry::RegistryLastError().find("cannot open registry file"), std::string::npos)
      << registry::RegistryLastError();
}

TEST_F(RegistryTest, AHandWrittenFileIsRead) {
  WriteRegistryFile(
      "; written by hand\r\n"
      "VELKFTP REGISTRY 1\r\n"
      "\r\n"
      "[HKEY_CLASSES_ROOT\\Prog.Id\\CLSID]\r\n"
      "@=\"{1}\"\r\n"
      "\"Tab\"=\"a\\tb\\x41\"\r\n");
  EXPECT_EQ(Get("Prog.Id\\CLSID", ""), "{1}");
  // The escapes decode to a tab and, from \x41, the letter A.
  EXPECT_EQ(Get("Prog.Id\\CLSID", "tab"), "a\tbA");
  // The parent exists although the file has no section for it.
  EXPECT_EQ(registry::KeyExists("Prog.Id"), S_OK);
}

// Writers in separate processes and threads each add their own keys; every
// key must survive and the file must stay readable.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  constexpr int kWriters = 6;
  constexpr int kKeysEach = 25;
  // Reports by return value, since a failed expectation inside a forked child would not reach the
  // parent's test result.
  auto write = [](const std::string& who) {
    for (int i = 0; i < kKeysEach; ++i) {
      const std::string path = "Writer" + who + "\\Key" + std::to_string(i);
      // Both values of a key go in through one update, so each writer makes 25 updates.
      if (registry::RegistryUpdate([&](registry::Editor& e) {
            HRESULT hr = e.SetValue(path, "", who);
            return FAILED(hr) ? hr : e.SetValue(path, "n", std::to_string(i));
          }) != S_OK) {
        return false;
      }
    }
    return true;
  };

  std::vector<pid_t> children;
  for (int p = 0; p < kWriters; ++p) {
    // Forking comes before any thread starts: a child gets only the forking thread, and a lock
    // held by another would stay locked in it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit keeps the child from returning into the test runner or flushing inherited buffers.
    if (pid == 0) _exit(write("P" + std::to_string(p)) ? 0 : 1);
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  // Not vector<bool>, whose packed bits would make threads writing neighbouring elements race.
  std::vector<int> threadOk(kWriters, 0);
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] { threadOk[t] = write("T" + std::to_string(t)); });
  }
  for (auto& th : threads) th.join();

  // One deadline is shared by all children, and polling keeps a stuck writer from hanging the
  // test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (pid_t pid : children) {
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
      kill(pid, SIGKILL);
      // Reaps the killed child so that no zombie is left.
      waitpid(pid, &status, 0);
      FAIL() << "writer process " << pid << " did not finish in time";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int t = 0; t < kWriters; ++t) EXPECT_TRUE(threadOk[t]) << "thread " << t;

  Names writers;
  ASSERT_EQ(registry::EnumKeys("", &writers), S_OK);
  // Six processes and six threads give 12 top-level keys.
  EXPECT_EQ(writers.size(), 2u * kWriters);
  for (const auto& w : writers) {
    Names keys;
    ASSERT_EQ(registry::EnumKeys(w, &keys), S_OK);
    EXPECT_EQ(keys.size(), static_cast<size_t>(kKeysEach)) << w;
    EXPECT_EQ(Get(w + "\\Key7", "n"), "7");
    // Dropping the six letters of "Writer" leaves the writer's own tag: "WriterP3" must hold "P3".
    EXPECT_EQ(Get(w + "\\Key7", ""), w.substr(6));
  }
}

}  // namespace
