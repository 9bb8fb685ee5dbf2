// Applies and reverses a registration script: a tree of keys under the
// classes root, written as
//
//   HKCR
//   {
//       Name.1 = s 'Text'             key with a default value
//       {
//           CLSID = s '{...}'         subkey
//       }
//       NoRemove CLSID                opened, never removed
//       {
//           ForceRemove {...} = s 'Text'   deleted with its subtree, then written
//           {
//               'Programmable'        key without a value
//               InprocServer32 = s '%MODULE%'
//               {
//                   val ThreadingModel = s 'Free'   named value
//               }
//           }
//       }
//   }
//
// Tokens are separated by white space; a name may be quoted in single
// quotes, and every value is a quoted text ('' stands for one quote).
// %NAME% is replaced, anywhere in the script, by the replacement of that
// name (names compare without regard to case); %% stands for one percent
// sign. Keywords (NoRemove, ForceRemove, val, s, HKCR) ignore letter case.
//
// Register: ForceRemove keys are deleted with everything below them, then
// every key and value is written. Unregister: every key the script names is
// deleted with its subtree, except NoRemove keys, which are only descended
// into (named values below them are deleted); absent keys are no error.
// The whole script is parsed before anything is changed, and the changes of
// one call are applied as one registry update.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/base/AutomationTypes.h"

class Registrar {
 public:
  // Later replacements of the same name win.
  void AddReplacement(const std::string& name, const std::string& value);

  HRESULT Register(const std::string& script);
  HRESULT Unregister(const std::string& script);
  // Unregister, except that the keys directly under the root stay: only
  // what the script names below its NoRemove keys goes. For the class key
  // of one registry view while the program identifiers, which both views
  // share, still serve the class registered in the other.
  HRESULT UnregisterBelowNoRemove(const std::string& script);

  // Why the last call failed ("" after success), for people.
  const std::string& LastError() const { return m_lastError; }

  // The result for a script that cannot be parsed.
  static constexpr HRESULT kScriptError = DISP_E_EXCEPTION;

 private:
  enum class Mode { kRegister, kUnregister, kUnregisterBelowNoRemove };
  HRESULT Run(const std::string& script, Mode mode);

  std::vector<std::pair<std::string, std::string>> m_replacements;
  std::string m_lastError;
};
