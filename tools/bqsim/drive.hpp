#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace bqsim {

struct DriveOptions {
  std::string block;
  std::vector<std::string> parameters;  // each "V[,V...]", one dialog parameter
  std::vector<std::filesystem::path> searchFolders;
  std::filesystem::path input;
  std::filesystem::path output;  // empty: standard output
  bool trace = false;
};

// Parses one dialog parameter "V[,V...]" into a real row vector; an empty
// text gives an empty array. Throws Error on anything else.
std::vector<double> parseParameter(const std::string& text);

// One simulation run of one block over the rows of an input CSV file.
void drive(const DriveOptions& options);

}  // namespace bqsim
