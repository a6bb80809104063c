/*
 * Checks that the Windows verbatim prefix is dropped only from plain drive paths, and that other
 * paths come back unchanged.
 */
#include <gtest/gtest.h>

#include "session/translate/internal/text.h"

namespace {

TEST(SimplifyVerbatimPath, DrivePathsWithOrdinaryNamesLoseThePrefix) {
  struct Case {
    std::string in, out;
  };
  // Without the prefix Windows would resolve "..", take con and nul.txt for devices, strip a
  // trailing dot and apply its ordinary length limit, so those rows keep it.
  const Case cases[] = {
      {R"(\\?\C:\models\mt)", R"(C:\models\mt)"},
      {R"(\\?\d:\)", R"(d:\)"},
      {R"(\\?\C:\models\..\mt)", R"(\\?\C:\models\..\mt)"},
      {R"(\\?\C:\con\mt)", R"(\\?\C:\con\mt)"},
      {R"(\\?\C:\nul.txt)", R"(\\?\C:\nul.txt)"},
      {R"(\\?\C:\a:b)", R"(\\?\C:\a:b)"},
      {R"(\\?\C:\dir.)", R"(\\?\C:\dir.)"},
      {R"(\\?\UNC\server\share)", R"(\\?\UNC\server\share)"},
      {"/usr/share/quillmere/models", "/usr/share/quillmere/models"},
      {"\\\\?\\C:\\" + std::string(300, 'a'), "\\\\?\\C:\\" + std::string(300, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(translate::internal::simplify_verbatim_path(c.in), c.out);
  }
}

}  // namespace
