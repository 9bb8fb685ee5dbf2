// A reader for the interface-definition subset the contract is written in:
// attribute lists, interfaces and dispinterfaces with their methods and
// parameters, and a
// library block with importlib and coclasses. Enough to compare the file
// with the contract table; it throws std::runtime_error with the line on
// anything it does not understand.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace idl {

// Attribute name -> its argument text ("" without one). String arguments
// keep their double quotes, so "0" and 0 stay apart.
using Attributes = std::map<std::string, std::string>;

struct Param {
  Attributes attrs;
  std::string type;  // "BSTR", "VARIANT", "long*", "BSTR*"
  std::string name;
};

struct Method {
  Attributes attrs;
  std::string returnType;
  std::string name;
  std::vector<Param> params;
};

struct Interface {
  Attributes attrs;
  std::string name;
  std::string base;
  std::vector<Method> methods;
};

struct Coclass {
  Attributes attrs;
  std::string name;
  std::vector<std::pair<Attributes, std::string>> interfaces;
  // "[...] dispinterface X;" entries: the interfaces the class calls.
  std::vector<std::pair<Attributes, std::string>> dispinterfaces;
};

struct Library {
  Attributes attrs;
  std::string name;
  std::vector<std::string> importlibs;
  std::vector<Coclass> coclasses;
};

struct File {
  std::vector<std::string> imports;
  std::vector<Interface> interfaces;
  // No base, an empty properties: section.
  std::vector<Interface> dispinterfaces;
  std::vector<Library> libraries;
};

File Read(const std::string& text);

}  // namespace idl
