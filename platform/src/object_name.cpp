#include "plat/object_name.h"

#include <unistd.h>

#include <cstdlib>

namespace plat {
namespace {

constexpr const char* kNamespaceVar = "DRAL_IPC_NAMESPACE";
constexpr const char* kGlobalPrefix = "Global\\";
constexpr const char* kLocalPrefix = "Local\\";

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

std::string PosixObjectName(const std::string& name) {
  std::string body = name;
  if (!StartsWith(body, kGlobalPrefix)) {
    // A name without a prefix is the session's own, as a "Local\" one is: both name one object.
    const std::string bare =
        StartsWith(body, kLocalPrefix) ? body.substr(std::char_traits<char>::length(kLocalPrefix))
                                       : body;
    body = kLocalPrefix + std::to_string(getuid()) + "\\" + bare;
  }
  for (char& c : body) {
    if (c == '\\' || c == '/') c = '.';  // a POSIX object name holds no further "/"
    else if (c == ' ') c = '_';
  }
  const char* ns = std::getenv(kNamespaceVar);
  return "/" + std::string(ns ? ns : "") + body;
}

}  // namespace plat
