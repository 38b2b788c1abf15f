// Shared body of the parameter-set fuzz targets: parse with and without the
// dump, re-parse into the used record, and check what a successful parse
// promises.
#ifndef XVCU_FUZZ_PARSERS_H
#define XVCU_FUZZ_PARSERS_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "xvcu_core_parser.h"

template <typename Header, typename Parse, typename Check>
int fuzz_parser(const uint8_t* data, size_t size, Parse parse, Check check) {
  std::vector<uint8_t> copy(data, data + size);
  Header header;
  // The text dump on a quarter of the inputs: it is the slow path.
  std::string dump = size % 4 == 0 ? "" : "false";
  bool ok = parse(copy.data(), static_cast<uint32_t>(copy.size()), &header, dump);
  if (ok) check(header);
  std::string no_dump = "false";
  // Into the used record: a success replaces it, a failure leaves the first parse.
  bool again = parse(copy.data(), static_cast<uint32_t>(copy.size()), &header, no_dump);
  if (again != ok) std::abort();
  if (ok) check(header);
  return 0;
}

#endif
