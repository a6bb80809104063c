// A program that links the shell must not lend its own (sanitizer-checked)
// copies of standard-library templates to WebKit's libraries: the JavaScript
// engine once ran this program's shared_ptr release on its own objects and
// the vptr check ended the process.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/shell/shell.h"

namespace {

std::string object_of(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || !info.dli_fname) return {};
  return info.dli_fname;
}

TEST(LibraryBoundary, StandardTemplatesTheEngineDefinesBindToItsOwnCopy) {
  // Make sure this program has its own instantiation to lend.
  auto keep = std::make_shared<std::string>("x");
  std::weak_ptr<std::string> weak = keep;
  keep.reset();
  ASSERT_TRUE(weak.expired());

  const std::string program = object_of(reinterpret_cast<const void*>(&object_of));
  ASSERT_FALSE(program.empty());
  for (const char* name : {"_ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE24_M_release_last_use_coldEv",
                           "_ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EED2Ev"}) {
    SCOPED_TRACE(name);
    void* bound = dlsym(RTLD_DEFAULT, name);
    if (!bound) continue;  // nobody exports it: nothing to mix up
    EXPECT_NE(object_of(bound), program) << "the program exports its copy to the libraries";
  }
}

}  // namespace
