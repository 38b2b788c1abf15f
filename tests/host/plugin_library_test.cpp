/*
 * Loads a small library built next to the test and checks how names resolve. A listed export can
 * be called, one outside the list comes back null from find and as a PluginError from require, and
 * a missing file throws from the constructor.
 */
#include "qarvo/host/plugin_library.h"

#include <gtest/gtest.h>

using qarvo::host::PluginError;
using qarvo::host::PluginLibrary;

namespace {
// The test runs in the build folder of this directory, beside the library.
std::string pluginPath() {
#ifdef _WIN32
  return TEST_PLUGIN_NAME;
#else
  // Without a slash in the name, dlopen searches the system library paths and not the current
  // directory.
  return std::string("./") + TEST_PLUGIN_NAME;
#endif
}
}  // namespace

TEST(PluginLibrary, ResolvesExportByExactName) {
  PluginLibrary lib(pluginPath());
  auto answer = lib.require<int (*)()>("qarvoTest_answer");
  EXPECT_EQ(answer(), 42);
}

TEST(PluginLibrary, NamesTheMissingExportAndTheLibrary) {
  PluginLibrary lib(pluginPath());
  EXPECT_EQ(lib.find("qarvoTest_hidden"), nullptr) << "names outside the export list stay hidden";
  try {
    lib.require<int (*)()>("qarvoTest_hidden");
    FAIL() << "no exception";
  } catch (const PluginError& e) {
    EXPECT_NE(std::string(e.what()).find("missing export qarvoTest_hidden"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(TEST_PLUGIN_NAME), std::string::npos) << e.what();
  }
}

TEST(PluginLibrary, ReportsALibraryThatCannotBeLoaded) {
  EXPECT_THROW(PluginLibrary("./no-such-plugin-library"), PluginError);
}
