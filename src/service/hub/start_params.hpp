#pragma once

#include <string>

namespace qarn {

// The decoded body of a start request.
struct StartParams {
  std::string path;  // the program to launch, UTF-8
  std::string arg;   // its one argument, UTF-8
};

}  // namespace qarn
