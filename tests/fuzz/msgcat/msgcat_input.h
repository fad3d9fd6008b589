// The input of the message catalog fuzz target: four option bytes, then the index text and
// two catalog files separated by kSeparator. The index is "VZT.msgcatmap" of language "en";
// the catalog files are "cat1.bmc" and "cat2.bmc" beside it.
#pragma once

#include <string>

namespace msgcat_input {

constexpr const char kSeparator[] = "\n=====\n";
constexpr const char kModule[] = "VZT";
constexpr const char kLanguage[] = "en";
constexpr const char* kCatalogs[2] = {"cat1", "cat2"};

inline std::string pack(const std::string& options, const std::string& index,
                        const std::string& cat1, const std::string& cat2) {
  return options + index + kSeparator + cat1 + kSeparator + cat2;
}

}  // namespace msgcat_input
