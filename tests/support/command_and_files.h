// Test helpers: a shell command run with its output read back, and a whole
// file read into bytes.
#ifndef QARVO_TEST_COMMAND_AND_FILES_H
#define QARVO_TEST_COMMAND_AND_FILES_H

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qarvo_test {

// Runs command through the shell; its standard output goes to *output.
// Returns the command's status as pclose gives it.
inline int run(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  int status = pclose(pipe);
  if (output) *output = text;
  return status;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace qarvo_test

#endif
