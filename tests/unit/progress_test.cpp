#include "Progress.hpp"

#include <gtest/gtest.h>

TEST(Progress, stepScriptQuotesAnyText) {
  // quotes, backslashes and a closing script tag stay inside the string literal
  std::string js = Progress::stepJs("a\"b\\c</script>'\n");
  EXPECT_NE(js.find(R"(step("a\"b\\c</script>'\n");)"), std::string::npos) << js;
}
